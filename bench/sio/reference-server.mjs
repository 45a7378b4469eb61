// The reference side of the broadcast benchmark (bench/sio_broadcast.sh): the npm `socket.io`
// 4.x server doing what bench/sio_serve.cpp does. Prints "port N" (127.0.0.1, a free port).
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { Server } from 'socket.io';

const { version } = createRequire(import.meta.url)('socket.io/package.json');
const http = createServer();
const io = new Server(http);
io.of('/');
io.of('/control').on('connection', (socket) => {
  socket.on('name', (ack) => ack(`socket.io ${version}`));
  socket.on('burst', async ({ count, size, seq0 }, ack) => {
    const pad = 'x'.repeat(size);
    for (let i = 0; i < count; i++) {
      io.of('/').emit('tick', { seq: seq0 + i, t: performance.timeOrigin + performance.now(), pad });
      // Let the writes go out now and then rather than hold the loop for the whole burst.
      if (i % 64 === 63) await new Promise((resolve) => setImmediate(resolve));
    }
    ack(count);
  });
});
http.listen(0, '127.0.0.1', () => console.log(`port ${http.address().port}`));
process.on('SIGTERM', () => process.exit(0));
