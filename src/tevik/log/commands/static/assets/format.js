// Formatting of the model's values for display.

const OUTCOME_ALIASES = {
  pass: 'passed', passed: 'passed', success: 'passed',
  passx: 'passx',
  fail: 'failed', failed: 'failed', failure: 'failed',
  error: 'errored', errored: 'errored',
  skip: 'skipped', skipped: 'skipped',
  block: 'blocked', blocked: 'blocked',
  abort: 'aborted', aborted: 'aborted',
  unknown: 'unknown',
  never_run: 'notrun', never_ran: 'notrun', notrun: 'notrun', not_run: 'notrun',
};

// The CSS class suffix of an outcome text; readers spell them differently.
export function outcomeClass(result) {
  if (typeof result !== 'string' || result === '') return 'none';
  return OUTCOME_ALIASES[result.trim().toLowerCase()] || 'other';
}

// Summary counters: known keys in reading order with short labels, then whatever else a reader adds.
const COUNTERS = [
  ['pass', 'passed', 'passed'], ['passx', 'passx', 'passx'], ['fail', 'failed', 'failed'],
  ['error', 'errored', 'errored'], ['abort', 'aborted', 'aborted'], ['block', 'blocked', 'blocked'],
  ['skip', 'skipped', 'skipped'], ['unknown', 'unknown', 'unknown'],
  ['never_run', 'not run', 'notrun'], ['never_ran', 'not run', 'notrun'],
];
const COUNTER_TOTALS = new Set(['total_tasks', 'applicable_tasks', 'success_rate', 'total']);

export function summaryCounters(summary) {
  if (!summary || typeof summary !== 'object') return [];
  const out = [];
  const seen = new Set();
  for (const [key, label, outcome] of COUNTERS) {
    if (key in summary) {
      out.push({ key, label, outcome, value: summary[key] });
      seen.add(key);
    }
  }
  for (const [key, value] of Object.entries(summary)) {
    if (seen.has(key) || COUNTER_TOTALS.has(key) || typeof value !== 'number') continue;
    out.push({ key, label: key.replace(/_/g, ' '), outcome: outcomeClass(key), value });
  }
  return out;
}

// The worst outcome a summary holds, for records (scripts, plugins) that carry no result of their own.
export function summaryOutcome(summary) {
  if (!summary || typeof summary !== 'object') return null;
  const n = (key) => (typeof summary[key] === 'number' ? summary[key] : 0);
  for (const [keys, outcome] of [
    [['error'], 'errored'], [['fail'], 'failed'], [['abort'], 'aborted'], [['block'], 'blocked'],
    [['pass', 'passx'], 'passed'], [['skip'], 'skipped'],
  ]) {
    if (keys.some((k) => n(k) > 0)) return outcome;
  }
  return null;
}

export function formatRate(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '';
  return `${Number.isInteger(value) ? value : value.toFixed(2)}%`;
}

// A record's value as text: null and undefined are empty.
export function asText(value) {
  return value === null || value === undefined ? '' : String(value);
}

// Date-times arrive as "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]"; other readers send their own texts.
export function formatTime(value) {
  if (value === null || value === undefined || value === '') return '';
  if (typeof value !== 'string') return String(value);
  const m = value.match(/^(\d{4}-\d\d-\d\d)[T ](\d\d:\d\d:\d\d)(\.\d+)?(.*)$/);
  return m ? `${m[1]} ${m[2]}${m[4] ? ` ${m[4]}` : ''}` : value;
}

// Run times are seconds as a number in most readers, already formatted text in some.
export function formatDuration(value) {
  if (value === null || value === undefined || value === '') return '';
  const seconds = typeof value === 'number' ? value : Number(value);
  if (typeof value === 'string' && (value.trim() === '' || !Number.isFinite(seconds))) return value;
  if (!Number.isFinite(seconds)) return String(value);
  if (seconds < 60) return `${seconds < 10 ? seconds.toFixed(2).replace(/\.?0+$/, '') : Math.round(seconds * 10) / 10}s`;
  const whole = Math.round(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  return h ? `${h}h ${String(m).padStart(2, '0')}m ${String(s).padStart(2, '0')}s` : `${m}m ${String(s).padStart(2, '0')}s`;
}

export function formatSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

// Whole numbers are grouped here: toLocaleString() makes a formatter on every call, and the
// first one costs the page a locale load before it shows anything.
let decimals = null;

export function formatNumber(n) {
  if (typeof n !== 'number') return String(n);
  if (Number.isSafeInteger(n)) return String(n).replace(/\B(?=(\d{3})+$)/g, ',');
  decimals = decimals || new Intl.NumberFormat('en-US');
  return decimals.format(n);
}

// The most text one window of the server holds; a window that would hold more comes cut there,
// marked `truncated`.
export const WINDOW_BOUND = '4 MiB';

const NON_ASCII = /[^\x00-\x7f]/;

// Window offsets of the character routes count bytes of UTF-8, their limits count characters.
export function utf8Length(text) {
  if (!NON_ASCII.test(text)) return text.length; // most log text: a byte a character
  let bytes = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  return bytes;
}

// Characters as the server counts them: code points, not UTF-16 units.
export function charLength(text) {
  return [...text].length;
}

// Lines of a window: "\n" ends a line and stays out of the line's text; a last line may lack it.
export function splitLines(text) {
  if (text === '') return [];
  const lines = text.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

// The lines a page shows of a window's text. A cut window ends in a piece of a line: the page
// shows the whole lines before it and the next page starts with that line, so nothing is
// skipped or shown twice. A line that alone passes the bound is shown cut (`cut`), and the next
// page starts after it. `text` is what the lines shown hold.
export function windowLines(text, truncated) {
  if (!truncated) return { text, lines: splitLines(text), cut: false };
  const end = text.lastIndexOf('\n') + 1;
  if (end === 0) return { text, lines: [text], cut: true };
  const whole = text.slice(0, end);
  return { text: whole, lines: splitLines(whole), cut: false };
}

// The same for a window of Robot Framework messages, whose last one is the one cut.
export function windowMessages(messages, truncated) {
  if (!truncated) return { messages, cut: false };
  if (messages.length <= 1) return { messages, cut: true };
  return { messages: messages.slice(0, -1), cut: false };
}

const SECTION_TYPES = {
  testscript: 'script', commonsetup: 'common setup', commoncleanup: 'common cleanup',
  testcase: 'testcase', testsection: 'test', subsection: 'sub', setupsection: 'setup',
  cleanupsection: 'cleanup', preprocessor: 'pre-proc', postprocessor: 'post-proc',
  pretaskplugin: 'plugin', posttaskplugin: 'plugin', prejobplugin: 'job plugin',
  postjobplugin: 'job plugin', pluginsection: 'plugin sec',
};

export function sectionTypeLabel(type) {
  if (typeof type !== 'string' || type === '') return '';
  return SECTION_TYPES[type.toLowerCase()] || type;
}

// A scalar for a table cell; maps and lists go out as indented JSON.
export function displayValue(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'object') return JSON.stringify(value, null, 2);
  return String(value);
}

// Task-log lines: "seq: host: time: %APP-N-MSG: ..."; N is the syslog severity.
const SEVERITY = /%[A-Z0-9_]+-([0-7])-[A-Z0-9_]+:/;
const BANNER = /\+\+\+ .+ \+\+\+\s*$/;

export function lineClass(line) {
  const sev = line.match(SEVERITY);
  if (sev) {
    const n = Number(sev[1]);
    if (n <= 3) return 'sev-error';
    if (n === 4) return 'sev-warning';
    if (BANNER.test(line)) return 'banner';
    return '';
  }
  return BANNER.test(line) ? 'banner' : '';
}
