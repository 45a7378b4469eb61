// The JSON scanner that hands out a result's scripts as they arrive, over every split of a
// reply into chunks.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { MemberScanner } from '../../src/tevik/log/commands/static/assets/jsonstream.js';

// The document in chunks of `size` characters: the elements seen on the way and the value.
function scan(text, key, size) {
  const seen = [];
  const scanner = new MemberScanner(key, (item, index) => seen.push([index, item]));
  for (let at = 0; at < text.length; at += size) scanner.push(text.slice(at, at + size));
  return { seen, value: scanner.finish() };
}

const DOCUMENTS = [
  ['scripts after other members', { meta: { name: 'a' }, summary: { passed: 2 }, scripts: [{ sections: [{ id: 1 }] }, { sections: [] }] }],
  ['scripts first, members after', { scripts: [{ a: [1, [2, { b: 3 }]] }, 7], tail: { x: null } }],
  ['brackets, quotes and escapes in strings', { meta: '"scripts": [', scripts: ['a]b', 'c\\"d{', '\\', '", {'], z: '}' }],
  ['the key as a value and nested deeper', { name: 'scripts', inner: { scripts: [1, 2] }, scripts: [{ scripts: [3] }] }],
  ['an empty array', { scripts: [], after: 1 }],
  ['primitives and multi-byte text', { scripts: [true, null, -1.5e3, 'åäö ✓ 𝄞', { 'k€y': 'v' }] }],
  ['no such member', { meta: 1, other: [1, 2] }],
  ['the member is no array', { scripts: { a: [1] } }],
];

describe('MemberScanner', () => {
  for (const [name, doc] of DOCUMENTS) {
    it(`hands out each element once, in order, for any chunking: ${name}`, () => {
      for (const pretty of [false, true]) {
        const text = pretty ? JSON.stringify(doc, null, 2) : JSON.stringify(doc);
        const elements = Array.isArray(doc.scripts) ? doc.scripts : [];
        for (const size of [1, 2, 3, 7, 64, text.length]) {
          const { seen, value } = scan(text, 'scripts', size);
          assert.deepEqual(seen, elements.map((item, i) => [i, item]), `chunks of ${size}`);
          assert.deepEqual(value, doc, `chunks of ${size}`);
        }
      }
    });
  }

  it('refuses a reply that is no JSON or ends early', () => {
    const text = JSON.stringify(DOCUMENTS[0][1]);
    const bad = [text.slice(0, 20), text.slice(0, -30), text.slice(0, -1), '{"scripts": [1, 2', '{"scripts": [{"a": 1}, {"b": ]}'];
    for (const reply of bad) assert.throws(() => scan(reply, 'scripts', 5), SyntaxError, reply);
  });
});
