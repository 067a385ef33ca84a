// The hash of a call's input that a resumed run compares with the journal's: the engine and
// the artifact book both key their instances by it.
import { canonicalJson } from './schema';

// FNV-1a over each UTF-16 code unit's low then high byte, multiplied once per unit.
export function hashInput(value: unknown): string {
  const text = canonicalJson(value);
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h ^= c & 0xff;
    h ^= c >>> 8;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

// An input too deep to write out is a fault of that call, not of the engine.
export function tryHashInput(value: unknown): string | undefined {
  try {
    return hashInput(value);
  } catch {
    return undefined;
  }
}
