// Registry texts as the page shows and finds them. Client and share names
// come from remote machines: they may hold control and bidirectional
// override characters, any script, and any length.

// Control characters, and the invisible characters that reorder or hide
// text (bidi embeddings, overrides and isolates, marks, zero-width ones).
const HIDDEN = /[\p{Cc}\u00ad\u061c\u180e\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/u;
const HIDDEN_ALL = new RegExp(HIDDEN.source, 'gu');

// Letters that Unicode does not decompose into a base letter and a mark.
const BASE = { 'ł': 'l', 'ø': 'o', 'đ': 'd', 'ð': 'd', 'ħ': 'h', 'ı': 'i', 'ŧ': 't', 'ß': 'ss', 'æ': 'ae', 'œ': 'oe', 'þ': 'th' };
const BASE_ALL = new RegExp(`[${Object.keys(BASE).join('')}]`, 'gu');

// TEXT folded for finding: compatibility forms decomposed (NFKD), combining
// marks removed, lower case, and the few letters above mapped to their base,
// so "lodz" finds "Łódź" and "zoe" both spellings of "Zoë".
export function fold(text) {
  return text.normalize('NFKD').replace(/\p{M}/gu, '').toLocaleLowerCase()
    .replace(BASE_ALL, (c) => BASE[c]);
}

export function hasHidden(text) {
  return HIDDEN.test(text);
}

// The first MAX characters of TEXT (whole code points) and whether it was cut.
export function cut(text, max) {
  if (text.length <= max) return { text, cut: false };
  const chars = Array.from(text.slice(0, max + 1)).slice(0, max);
  return { text: chars.join(''), cut: true };
}

// TEXT as nodes in which every hidden character shows as a marked code,
// e.g. "⟨U+202E⟩", so that it can neither reorder nor hide what follows.
export function revealed(text) {
  const out = document.createDocumentFragment();
  let last = 0;
  for (const m of text.matchAll(HIDDEN_ALL)) {
    if (m.index > last) out.append(text.slice(last, m.index));
    const code = m[0].codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
    const mark = document.createElement('span');
    mark.className = 'hidden-char';
    mark.textContent = `⟨U+${code}⟩`;
    mark.title = 'An invisible or control character in the name';
    out.append(mark);
    last = m.index + m[0].length;
  }
  if (last < text.length) out.append(text.slice(last));
  return out;
}

// A <bdi> holding TEXT: its direction is its own, so a right-to-left name
// or an override inside it cannot reorder the text around it.
export function isolated(text, { reveal = false, className = '' } = {}) {
  const node = document.createElement('bdi');
  if (className) node.className = className;
  node.dir = 'auto';
  if (reveal) node.append(revealed(text));
  else node.textContent = text;
  return node;
}
