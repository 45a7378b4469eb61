// The builds a live benchmark compares: each a folder holding `tevik` and `live_reporter`. This
// one, and with BEFORE an older build's `tevik` beside this build's steered reporter (an older
// build has none of its own).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function buildsBeside(buildDir) {
  const list = [['this build', buildDir]];
  if (process.env.BEFORE) {
    const before = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-before-'));
    fs.symlinkSync(path.resolve(process.env.BEFORE, 'tevik'), path.join(before, 'tevik'));
    fs.symlinkSync(path.join(buildDir, 'live_reporter'), path.join(before, 'live_reporter'));
    list.unshift(['before', before]);
  }
  return list;
}
