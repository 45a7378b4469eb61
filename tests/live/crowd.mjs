// Clients of "/liveview" in a process of their own, which the live tests and
// bench/live_probe.sh kill so that the clients vanish without a word to the viewer.
//   node crowd.mjs '{"url": URL, "count": N, "transport": "websocket" | "polling",
//                    "commands": [MESSAGE...], "answers": [CMD | [CMD...]...]}'
// Each client sends the commands once greeted, and is ready once it has had an answer of every
// kind (a cmd, or a list of cmds any of which answers). Prints one line, the JSON list of the
// clients' Engine.IO session ids, once every client is ready; then waits to be killed.
import { io } from 'socket.io-client';
import { pingsFromViewerOnly } from './support.mjs';

const { url, count, transport, commands, answers } = JSON.parse(process.argv[2]);

function client() {
  return new Promise((resolve, reject) => {
    // Forty clients of one process that parse their large replies take turns: none ends
    // itself for a ping it has not read yet.
    const socket = pingsFromViewerOnly(io(`${url}/liveview`, { forceNew: true, reconnection: false, transports: [transport] }));
    const waiting = answers.map((kind) => (Array.isArray(kind) ? kind : [kind]));
    socket.on('connect_error', reject);
    socket.on('disconnect', (reason) => reject(new Error(`a client was disconnected before it was ready: ${reason}`)));
    socket.on('liveview', (message) => {
      if (message.cmd === 'connect_successfully') for (const command of commands) socket.emit('liveview', command);
      const at = waiting.findIndex((kind) => kind.includes(message.cmd));
      if (at >= 0) waiting.splice(at, 1);
      else if (message.cmd === 'error') reject(new Error(`refused: ${JSON.stringify(message)}`));
      if (waiting.length === 0) resolve(socket.io.engine.id);
    });
  });
}

const sids = await Promise.all(Array.from({ length: count }, client));
console.log(JSON.stringify(sids));
setInterval(() => {}, 1 << 30);
