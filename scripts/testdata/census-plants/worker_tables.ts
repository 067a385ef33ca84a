// The worker's own tables: a list, a set and a pattern declared for the module, a list searched
// where it is written, and chains of tests of one value.
const PLANTED_SHELLS = ['sh', 'bash', 'zsh'];
export const PLANTED_SET = new Set<string>(["rm", "dd"]);
const PLANTED_PATTERN = /^(?:sudo|doas)$/;
export function plantedRefusal(name: string, word: string): boolean {
  if (['curl', 'wget', 'nc'].includes(name)) return true;
  if (name === 'python' || name === 'python3') return true;
  return word.startsWith('/etc') || word.startsWith('/boot');
}
