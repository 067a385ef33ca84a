// A module named only when the script runs, a start required by a name made of parts, a package
// looked up where the bundle runs, require handed on as a value, and a module imported by a name
// known only when it runs.
export function load(name: string): unknown {
  return require(name);
}
export const shell = require(['child', 'process'].join('_'));
export function found(): unknown {
  try {
    return require('left-pad-of-the-run-folder');
  } catch {
    return undefined;
  }
}
export const loader = [require][0];
export const later = (which: string): Promise<unknown> => import(which);
