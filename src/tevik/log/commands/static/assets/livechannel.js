// The live view channel of a running job: Socket.IO namespace "/liveview" on the viewer's own
// port. Every message both ways is the event "liveview" with a map {cmd, data, ...}; the end
// of the run is the event "terminate" with {} or {result_id}.
//
// The page takes the run's sections in batches: {cmd: "sections", data: [records]}, the latest
// record of each section that changed since the batch before, parents first. Each asks to be
// acknowledged, which the page does once it has taken the records in (or failed to): the viewer
// sends a page no more than it has taken, and what it missed meanwhile as one batch once it has.
//
// handlers: {
//   ready(run): the channel greeted this client ("connect_successfully"), also after a
//     reconnection, when earlier follows are gone: the time to ask for everything again;
//     `run` is where the run stands then: 'going', 'reporter_gone' (the word follows) or
//     'ended' ("terminate" follows),
//   sections(records): a batch of section records; returns a promise that settles once they
//     are taken in, or once taking them in has failed,
//   message(message): every other "liveview" message,
//   state(state, detail): the connection: 'connecting', 'connected', or 'lost' with
//     detail {attempt, reason} while Socket.IO retries,
//   terminate(payload): the run has ended,
// }

// socket.io-client's browser build, copied from npm into the build's static files.
const CLIENT_SCRIPT = '/vendor/socket.io/socket.io.min.js';
const NAMESPACE = '/liveview';

let clientLoading = null;

function loadClient() {
  if (window.io) return Promise.resolve(window.io);
  clientLoading ??= new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = CLIENT_SCRIPT;
    script.onload = () => resolve(window.io);
    script.onerror = () => {
      clientLoading = null;
      script.remove();
      reject(new Error(`the live client ${CLIENT_SCRIPT} could not be loaded`));
    };
    document.head.append(script);
  });
  return clientLoading;
}

export class LiveChannel {
  constructor(handlers) {
    this.handlers = handlers;
    this.socket = null;
    this.closed = false;
  }

  async open() {
    this.handlers.state('connecting', {});
    const io = await loadClient();
    if (this.closed) return;
    // Retries go on for as long as the page shows the run, at most 5 s apart.
    const socket = io(NAMESPACE, { reconnectionDelayMax: 5000, auth: { sections: 'batches' } });
    this.socket = socket;
    socket.on('connect', () => this.handlers.state('connected', {}));
    socket.on('disconnect', (reason) => {
      if (this.closed) return;
      this.handlers.state('lost', { attempt: 0, reason });
      // A session the server ended is not retried by Socket.IO itself.
      if (reason === 'io server disconnect') socket.connect();
    });
    socket.on('connect_error', (err) => {
      if (!this.closed) this.handlers.state('lost', { attempt: this.attempt || 0, reason: err && err.message });
    });
    socket.io.on('reconnect_attempt', (attempt) => {
      this.attempt = attempt;
      if (!this.closed) this.handlers.state('lost', { attempt, reason: 'retrying' });
    });
    socket.on('liveview', (message, acknowledge) => {
      if (this.closed || !message || typeof message !== 'object') return;
      if (message.cmd === 'sections') {
        const records = Array.isArray(message.data) ? message.data : [];
        // Acknowledged whatever taking it did: the viewer sends no more to a page that holds
        // a batch it never acknowledged. What failed is the handler's to show.
        new Promise((resolve) => { resolve(this.handlers.sections(records)); })
          .catch((err) => console.error('A batch of sections could not be taken in:', err))
          .finally(() => {
            if (typeof acknowledge === 'function' && !this.closed) acknowledge();
          });
      } else if (message.cmd === 'connect_successfully') {
        this.attempt = 0;
        this.handlers.ready(message.run);
      } else {
        this.handlers.message(message);
      }
    });
    socket.on('terminate', (payload) => {
      if (!this.closed) this.handlers.terminate(payload && typeof payload === 'object' ? payload : {});
    });
  }

  get connected() {
    return Boolean(this.socket && this.socket.connected);
  }

  // Sends a command; false when there is no connection to send it on.
  command(cmd, data, extra = {}) {
    if (!this.connected) return false;
    this.socket.emit('liveview', data === undefined ? { cmd, ...extra } : { cmd, data, ...extra });
    return true;
  }

  // Asks a follow of this client to end: it ends when its next chunk arrives.
  stop(eventName, name) {
    return this.command('stop_tailing', { event_name: eventName, name });
  }

  close() {
    this.closed = true;
    if (this.socket) this.socket.disconnect();
  }
}
