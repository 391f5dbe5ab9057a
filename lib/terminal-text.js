'use strict';

// Text that came from a repository (paths, branch names, git's messages) made safe for a
// terminal. Any clone can deliver a file or branch name holding C0 or C1 control
// characters, and a terminal takes those as escape sequences (CSI, OSC) that can clear the
// screen, retitle the window or forge output; bidirectional overrides and isolates reorder
// what follows them, so that a name can show as another. Each of these is written as git's
// quote_c_style writes a byte it quotes (\n, \t, ... or three octal digits per UTF-8 byte);
// the rest of the text, other non-ASCII letters included, stays as it is.

// C0 controls, DEL, C1 controls, and the bidirectional embeddings, overrides (U+202A to
// U+202E) and isolates (U+2066 to U+2069).
const UNSAFE = /[\x00-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]/u;
const UNSAFE_ALL = /[\x00-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]/gu;
// What JSON.stringify leaves raw of these: it escapes the C0 controls itself.
const UNSAFE_IN_JSON = /[\x7f-\x9f\u202a-\u202e\u2066-\u2069]/gu;
const C_ESCAPES = Object.freeze({ 7: 'a', 8: 'b', 9: 't', 10: 'n', 11: 'v', 12: 'f', 13: 'r', 34: '"', 92: '\\' });

function octal(byte) {
  return `\\${byte.toString(8).padStart(3, '0')}`;
}

function escapeCharacter(character) {
  const code = character.codePointAt(0);
  const escape = C_ESCAPES[code];
  if (escape !== undefined) return `\\${escape}`;
  let escaped = '';
  for (const byte of Buffer.from(character)) escaped += octal(byte);
  return escaped;
}

// `text` as git's short format shows a path or a branch name: unchanged when it holds
// nothing to quote, else in double quotes with a quote, a backslash and every character
// above escaped. With `quoteSpace` a space alone makes it quoted too, as git does for
// paths in its short format. `bytes`, when given, are the name's bytes where they are not
// UTF-8: then every byte from 0x80 up is written in octal, as git does.
function quoteC(text, { bytes, quoteSpace = false } = {}) {
  if (bytes !== undefined) {
    let quoted = '"';
    for (const byte of bytes) {
      const escape = C_ESCAPES[byte];
      if (escape !== undefined) quoted += `\\${escape}`;
      else if (byte < 0x20 || byte >= 0x7f) quoted += octal(byte);
      else quoted += String.fromCharCode(byte);
    }
    return `${quoted}"`;
  }
  if (!UNSAFE.test(text) && !text.includes('"') && !text.includes('\\') && !(quoteSpace && text.includes(' '))) {
    return text;
  }
  let quoted = '"';
  for (const character of text) {
    quoted += character === '"' || character === '\\' || UNSAFE.test(character) ? escapeCharacter(character) : character;
  }
  return `${quoted}"`;
}

// Free text (a message, git's standard error) with each character above escaped and
// nothing quoted; with `keepNewlines` a newline stays one, so that lines stay lines.
function escapeText(text, { keepNewlines = false } = {}) {
  return text.replace(UNSAFE_ALL, (character) => (keepNewlines && character === '\n' ? character : escapeCharacter(character)));
}

// JSON.stringify(value, null, space) with DEL, the C1 controls and the bidirectional
// controls written as \u escapes too (JSON.stringify escapes only C0): the same JSON
// value, but one that a terminal shows as text. They can only stand inside strings.
function terminalJson(value, space) {
  return JSON.stringify(value, null, space).replace(
    UNSAFE_IN_JSON,
    (character) => `\\u${character.charCodeAt(0).toString(16).padStart(4, '0')}`,
  );
}

module.exports = { escapeText, quoteC, terminalJson };
