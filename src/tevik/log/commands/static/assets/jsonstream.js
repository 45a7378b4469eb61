// A JSON object read as it arrives: the elements of one of its array members are handed out one
// by one, so that a page can show the start of a large reply while the rest is on its way.
export class MemberScanner {
  #key;
  #onItem;
  #text = ''; // what is not handed out yet, from the start or from the current element
  #pos = 0; // where the scan goes on in #text
  #depth = 0;
  #inString = false;
  #escape = false;
  #stringStart = 0;
  #key1 = null; // the last string seen at the object's own level: a key when ':' and '[' follow
  #state = 'before'; // 'before' the array, 'in' it, 'after' it
  #head = ''; // the object's text up to the array's '['
  #itemStart = -1;
  #items = [];
  #onHead;

  // onItem(element, index) is called for each element of the member `key` once it is whole;
  // onHead(object) once the array begins, with the members before it (the array empty).
  constructor(key, onItem, onHead = () => {}) {
    this.#key = key;
    this.#onItem = onItem;
    this.#onHead = onHead;
  }

  push(chunk) {
    let text = this.#text + chunk;
    let i = this.#pos;
    // Drops what was handed out and goes on with the text from `at`.
    const rest = (at) => {
      text = text.slice(at);
      i = -1;
    };
    for (; i < text.length; i += 1) {
      const c = text.charCodeAt(i);
      if (this.#inString) {
        if (this.#escape) {
          this.#escape = false;
        } else if (c === 0x5c) { // backslash
          this.#escape = true;
        } else if (c === 0x22) { // "
          this.#inString = false;
          if (this.#depth === 1) this.#key1 = text.slice(this.#stringStart + 1, i);
        }
        continue;
      }
      switch (c) {
        case 0x22: // "
          this.#inString = true;
          this.#stringStart = i;
          break;
        case 0x7b: case 0x5b: // { [
          this.#depth += 1;
          if (this.#state === 'before' && c === 0x5b && this.#depth === 2 && this.#key1 === this.#key) {
            this.#state = 'in';
            this.#head = text.slice(0, i + 1);
            this.#onHead(JSON.parse(`${this.#head}]}`));
            rest(i + 1);
            continue;
          }
          break;
        case 0x7d: case 0x5d: // } ]
          this.#depth -= 1;
          if (this.#state === 'in' && this.#depth === 1) {
            this.#emit(text, i);
            this.#state = 'after';
            rest(i);
            i = 0; // the ']' itself is kept
            continue;
          }
          break;
        case 0x2c: // ,
          if (this.#depth === 1) {
            this.#key1 = null;
          } else if (this.#state === 'in' && this.#depth === 2) {
            this.#emit(text, i);
            rest(i + 1);
            continue;
          }
          break;
        default:
          break;
      }
      if (this.#state === 'in' && this.#itemStart < 0 && this.#depth >= 2 && !/\s/.test(text[i])) this.#itemStart = i;
    }
    this.#text = text;
    this.#pos = i;
  }

  #emit(text, end) {
    if (this.#itemStart < 0) return;
    const item = JSON.parse(text.slice(this.#itemStart, end));
    this.#itemStart = -1;
    this.#items.push(item);
    this.#onItem(item, this.#items.length - 1);
  }

  // The whole object, its member `key` holding every element handed out.
  finish() {
    if (this.#state === 'before') return JSON.parse(this.#text);
    // Outside the array the text is the object's with an empty array (an error if it never closed).
    const value = JSON.parse(this.#head + (this.#state === 'after' ? this.#text : ''));
    value[this.#key] = this.#items;
    return value;
  }
}
