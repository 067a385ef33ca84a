// How a program reads its words, from the declared table of the programs whose words may be
// decided at run time (programs.json, which the host reads too): a word the run decides reaches
// a program only where that program takes it as data.
import * as fs from 'node:fs';
import * as path from 'node:path';
import table from './programs.json';

type OptionKind = 'flag' | 'attached' | 'data' | 'local' | 'form' | 'header' | 'pair' | 'output' | 'code' | 'module' | 'program' | 'command' | 'tests';
type OperandKind = 'data' | 'none' | 'target' | 'sources' | 'input' | 'output' | 'filter' | 'script' | 'code' | 'tests' | 'subcommand';

interface Shape {
  options: Record<string, OptionKind>;
  operands?: OperandKind;
  subcommands?: Record<string, Shape>;
  // The program's run with no subcommand, which reads a first word that is none of its commands
  // (its own subcommands, listed or not) as its operand.
  bare?: Shape & { commands?: string[] };
  // A module known by name: its shape, or the name of the program in the table it is.
  modules?: Record<string, Shape | string>;
  end?: 'ends' | 'passes' | 'script' | 'none';
  bundled?: boolean;
  versioned?: boolean;
  numbers?: boolean;
  single?: boolean;
  testFiles?: string;
  grammar?: 'find';
  acts?: string[];
  modes?: Record<string, string>;
  writes?: Record<string, string[]>;
  // The package script a '--' hands the words to (else the first operand names it), and the
  // program whose tools a script's first word may name.
  script?: string;
  tools?: string;
  // The options with which each operand is a file that lists the files the program reads.
  lists?: string[];
}

const PROGRAMS = table.programs as unknown as Record<string, Shape>;
const own = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

// Where the host finds a program by a path, the folders whose programs are the system's own.
const SYSTEM_FOLDERS = ['/bin', '/usr/bin', '/usr/local/bin'];

// The table's entry for a program as written: its bare name, or a path in a system folder; a
// versioned interpreter by its name with the version (python3.12).
export function programShape(program: string): { name: string; shape: Shape } | undefined {
  let name = program;
  const cut = program.lastIndexOf('/');
  if (cut >= 0) {
    if (!SYSTEM_FOLDERS.includes(program.slice(0, cut))) return undefined;
    name = program.slice(cut + 1);
  }
  if (own(PROGRAMS, name)) return { name, shape: PROGRAMS[name] };
  const bare = name.replace(/(\.[0-9]+)+$/, '');
  if (bare !== name && own(PROGRAMS, bare) && PROGRAMS[bare].versioned) return { name: bare, shape: PROGRAMS[bare] };
  return undefined;
}

// A word of a command: its text (null where validation cannot know it) and whether the run
// decides it.
export interface CommandWord {
  text: string | null;
  decided: boolean;
}

// Why a word the run decides reaches its program other than as data: its index, the reason, and
// whether it is that the word would be read as an option.
export interface WordRefusal {
  at: number;
  why: string;
  option: boolean;
}

const FIND_OPERATORS = ['(', ')', '!', ','];

// What a command's words name in the run's folder, read as the command would find it: a package
// script's text by its name (where package.json holds it as a text), and what a relative path
// leads to (nothing, a folder or another file there, or a place outside the folder).
export interface RunFolder {
  script(name: string): string | undefined;
  place(path: string): 'none' | 'folder' | 'file' | 'outside';
}

// What files.read reads at most, and so what a package.json may hold.
const MAX_PACKAGE_BYTES = 1048576;

// How deep the host's reader of JSON nests arrays and objects at most.
const MAX_JSON_DEPTH = 1000;

// Whether arrays and objects nest past max in a JSON text.
function nestedPast(text: string, max: number): boolean {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '[' || c === '{') {
      if (++depth > max) return true;
    } else if (c === ']' || c === '}') depth--;
  }
  return false;
}

// The run's folder: the scripts of its package.json, read as the host reads a workspace file (a
// regular file of at most the read bound whose real path lies in the folder), and its folders,
// each looked at anew each time.
export function runFolder(cwd: string): RunFolder {
  const script = (name: string): string | undefined => {
    let fd: number | undefined;
    try {
      const root = fs.realpathSync(cwd);
      const file = fs.realpathSync(path.join(root, 'package.json'));
      if (!file.startsWith(root + '/')) return undefined;
      fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
      const st = fs.fstatSync(fd);
      if (!st.isFile() || st.size > MAX_PACKAGE_BYTES || !fs.readlinkSync(`/proc/self/fd/${fd}`).startsWith(root + '/')) return undefined;
      const buf = Buffer.alloc(MAX_PACKAGE_BYTES + 1);
      let n = 0;
      for (let got; n < buf.length && (got = fs.readSync(fd, buf, n, buf.length - n, null)) > 0; ) n += got;
      if (n > MAX_PACKAGE_BYTES) return undefined;
      // Decoded and parsed as the host's reader does: a byte that is no UTF-8 is U+FFFD, a BOM
      // is no JSON, and a value nested past the host's bound is refused.
      const text = buf.subarray(0, n).toString('utf8');
      if (nestedPast(text, MAX_JSON_DEPTH)) return undefined;
      const pkg = JSON.parse(text);
      const scripts = pkg !== null && typeof pkg === 'object' ? pkg.scripts : undefined;
      if (scripts === null || typeof scripts !== 'object' || Array.isArray(scripts) || !own(scripts, name)) return undefined;
      return typeof scripts[name] === 'string' ? scripts[name] : undefined;
    } catch {
      return undefined;
    } finally {
      if (fd !== undefined) fs.closeSync(fd);
    }
  };
  const place = (p: string): 'none' | 'folder' | 'file' | 'outside' => {
    let real: string;
    let root: string;
    try {
      root = fs.realpathSync(cwd);
      real = fs.realpathSync(path.join(root, p));
    } catch {
      return 'none';
    }
    if (real !== root && !real.startsWith(root + '/')) return 'outside';
    try {
      return fs.statSync(real).isDirectory() ? 'folder' : 'file';
    } catch {
      return 'none';
    }
  };
  return { script, place };
}

// A script the table can read: plain words, none of which its shell reads as more than itself,
// the first naming a program (no assignment).
export function scriptWords(text: string): string[] | undefined {
  const words = text.split(/[ \t]+/).filter((w) => w !== '');
  if (words.length === 0 || words[0].includes('=') || !words.every((w) => /^[A-Za-z0-9_.\/:@%+,=-]+$/.test(w))) return undefined;
  return words;
}

// Reads the words as the program does, and answers the first word the run decides that lands
// where the program does not take plain data (or, where its text is known, whose text the
// program would read as more than data). A script a '--' hands words to, and a folder a test
// runner is given, are read in folder; without it neither is data.
export function readCommand(program: string, words: CommandWord[], folder?: RunFolder): WordRefusal | undefined {
  if (!words.some((w) => w.decided)) return undefined;
  // No program reads a word past a NUL byte: what it is given is not what was checked.
  const nul = words.findIndex((w) => w.decided && w.text !== null && w.text.includes('\0'));
  if (nul >= 0) return { at: nul, why: 'it holds a NUL byte', option: false };
  const found = programShape(program);
  if (!found) {
    const at = words.findIndex((w) => w.decided);
    return { at, why: `${program} is not among the programs whose words are known to be plain data`, option: false };
  }
  return readShape(found.name, found.shape, words, folder);
}

function readShape(name: string, shape: Shape, words: CommandWord[], folder?: RunFolder, scripts = true): WordRefusal | undefined {
  return shape.grammar === 'find' ? readFind(shape, words) : readOptions(name, shape, words, folder, scripts);
}

const optionWord = (t: string) => t.startsWith('-') && t !== '-';

// A test runner's operand is a file it runs, whatever it is named: data only when it names a
// test file of the run's folder by the runner's own patterns, never a file above or outside it
// (by its name or where its links lead) nor a pattern of files.
export function testOperandRefusal(name: string, pattern: string | undefined, text: string, folder?: RunFolder): string | undefined {
  const file = text.split('::')[0];
  // The runners' own search passes over installed packages: a file under node_modules is no
  // test of the run's folder, whatever its name.
  const segments = file.split('/');
  const outside = file === '' || file.startsWith('/') || segments.includes('..') || segments.includes('node_modules');
  // A folder of the run's folder, which the runner searches by its own patterns: a file named
  // with a '/' after it is still that file to the runner.
  const searched = file === text && (file === '.' || file.endsWith('/'));
  if (outside || /[*?[\]{}()!@+\\~$]/.test(file) || pattern === undefined || (!searched && !new RegExp(pattern).test(text))) {
    return `${name} runs the file it names as code, and it is not a test file of the run's folder`;
  }
  const place = folder?.place(file);
  if (place === 'outside' || (searched && place !== 'folder')) return `${name} runs the file it names as code, and it is not ${searched ? 'a folder' : 'a test file'} of the run's folder`;
  return undefined;
}

function valueRefusal(kind: OptionKind, name: string, opt: string, w: CommandWord, at: number): WordRefusal | undefined {
  if (!w.decided) return undefined;
  if (kind === 'code') return { at, why: `${name} ${opt} runs the code its value gives`, option: false };
  if (kind === 'module') return { at, why: `${name} ${opt} runs the module its value names`, option: false };
  if (kind === 'program') return { at, why: `the value of ${name} ${opt} chooses a program, or settings that start one`, option: false };
  if (kind === 'output') return { at, why: `${name} ${opt} writes where its value names`, option: false };
  // A value may still look like an option to a reader that took the option for a flag.
  if (w.text !== null && optionWord(w.text)) return { at, why: `${name} ${opt} would take it as an option`, option: true };
  if (kind === 'local' && w.text !== null && w.text.includes(':')) return { at, why: `the value of ${name} ${opt} names a place on another host`, option: false };
  if (kind === 'form' && w.text !== null && !/^[^=@]*=/.test(w.text)) return { at, why: `${name} ${opt} reads the file a value with "@" names`, option: false };
  if (kind === 'header' && w.text !== null && w.text.startsWith('@')) return { at, why: `${name} ${opt} reads the file a value with "@" names`, option: false };
  return undefined;
}

// Where the first word the run decides stands, when a word the table does not know makes the
// whole line unreadable (getopt reads an option after the operands too).
function lostBefore(words: CommandWord[], end: number, why: (at: number) => WordRefusal): WordRefusal | undefined {
  const at = words.slice(0, end).findIndex((w) => w.decided);
  return at >= 0 ? why(at) : undefined;
}

// Whether a word after index i could be an operand, so that the word at i is not the last.
function laterOperand(words: CommandWord[], i: number, ended: boolean): boolean {
  for (let j = i + 1; j < words.length; j++) {
    const t = words[j].text;
    if (t === null || ended || !optionWord(t)) return true;
  }
  return false;
}

function readOptions(program: string, top: Shape, words: CommandWord[], folder: RunFolder | undefined, scripts: boolean): WordRefusal | undefined {
  let shape = top;
  let name = program;
  // options: reading the program's options; ended: after a '--' it reads as their end; passed:
  // the words are another reader's (a script's, a test binary's); lost: after an option the
  // table does not know.
  let mode: 'options' | 'ended' | 'passed' | 'lost' = 'options';
  // Read through a call: the helpers below change it.
  const now = () => mode;
  let lostAt = '';
  let operands: OperandKind = shape.operands ?? 'data';
  // Operands seen in the current shape, and what the program was told to do (tar's mode).
  let operandCount = 0;
  let doing: string | undefined;
  // Decided values of options that write in some mode, judged once the line is read.
  const writing: { at: number; opt: string; modes: string[]; shown: string }[] = [];
  let pending: { kind: OptionKind; opt: string; left?: number } | undefined;
  // After a '--' that hands the words on: the program that reads them has options of its own
  // (a test harness's output file), whose values the table does not know.
  let handed = false;
  const lose = (at: string) => {
    mode = 'lost';
    lostAt = at;
  };
  // An option the shape does not know: the whole line is unreadable.
  let optionLost = false;
  const loseOption = (at: string) => {
    optionLost = true;
    lose(at);
  };
  // An option's value given as a literal: code hands the later words to that code; a module
  // known by name reads them by its own shape, any other as the table does not show.
  const take = (kind: OptionKind, value: string | null) => {
    if (kind === 'code') mode = 'passed';
    if (kind !== 'module') return;
    const known = value !== null && shape.modules && own(shape.modules, value) ? shape.modules[value] : undefined;
    const sub = typeof known === 'string' ? (own(PROGRAMS, known) ? PROGRAMS[known] : undefined) : known;
    if (!sub) return lose(`the module ${value}`);
    shape = sub;
    name = `${name} -m ${value}`;
    operands = sub.operands ?? 'data';
    operandCount = 0;
  };
  const chose = (opt: string) => {
    if (shape.modes && own(shape.modes, opt)) doing = shape.modes[opt];
  };
  const expect = (kind: OptionKind, opt: string) => {
    pending = { kind, opt, left: kind === 'pair' ? 2 : 1 };
  };
  // The package script's name, where its first operand gives it, and the literal operands
  // after it, which go to the script too.
  let scriptName: string | undefined;
  const toScript: number[] = [];
  // The words from a '--' on go to the project's script after its own words: read by the row
  // of the program the script names, or refused where the table does not read that program.
  const readScript = (from: number): WordRefusal | undefined => {
    const script = shape.script ?? scriptName;
    const text = script !== undefined && scripts && folder ? folder.script(script) : undefined;
    const parsed = text !== undefined ? scriptWords(text) : undefined;
    const tools = shape.tools !== undefined && own(PROGRAMS, shape.tools) ? PROGRAMS[shape.tools].subcommands : undefined;
    const found = parsed ? (programShape(parsed[0]) ?? (tools && own(tools, parsed[0]) ? { name: parsed[0], shape: tools[parsed[0]] } : undefined)) : undefined;
    if (!parsed || !found) {
      const at = words.findIndex((w, j) => j >= from && w.decided);
      const named = script === undefined ? 'a script of the project' : `the project's script "${script}"`;
      return at < 0 ? undefined : { at, why: `${name} hands the words after "--" to ${named}, whose program the table of known programs does not read`, option: false };
    }
    const sub: CommandWord[] = parsed.slice(1).map((text) => ({ text, decided: false }));
    const origin: number[] = sub.map(() => -1);
    for (const j of [...toScript, ...Array.from({ length: words.length - from }, (_, k) => from + k)]) {
      sub.push(words[j]);
      origin.push(j);
    }
    // A script's own npm reads no further script.
    const r = readShape(found.name, found.shape, sub, folder, false);
    return r && { ...r, at: origin[r.at] };
  };
  for (let i = 0; i < words.length; i++) {
    const w = words[i];
    if (pending) {
      const r = valueRefusal(pending.kind, name, pending.opt, w, i);
      if (r) return r;
      if (w.decided && shape.writes && own(shape.writes, pending.opt)) writing.push({ at: i, opt: pending.opt, modes: shape.writes[pending.opt], shown: name });
      take(pending.kind, w.text);
      if (--pending.left! <= 0) pending = undefined;
      continue;
    }
    if (now() === 'lost') {
      if (w.decided) return { at: i, why: `${name} reads ${lostAt} in a way the table of known programs does not show, so what follows it may not be data`, option: false };
      continue;
    }
    if (mode === 'passed') {
      if (w.decided && w.text !== null && optionWord(w.text)) return { at: i, why: `the program it reaches would read it as an option`, option: true };
      const before = i > 0 ? words[i - 1] : undefined;
      if (handed && w.decided && before && !before.decided && before.text !== null && before.text !== '--' && optionWord(before.text)) {
        return { at: i, why: `the program it reaches may take it as the value of ${before.text}`, option: false };
      }
      continue;
    }
    const t = w.text;
    // A word not known yet (at validation) is judged by its text at each call.
    if (operands === 'subcommand' && shape.bare && (t === null || (!optionWord(t) && !(shape.subcommands && own(shape.subcommands, t)) && !(shape.bare.commands ?? []).includes(t)))) {
      shape = shape.bare;
      operands = shape.operands ?? 'data';
      operandCount = 0;
    }
    if (w.decided) {
      if (i === 0 && shape.bundled) return { at: i, why: `${name} reads its first word as a bundle of its options`, option: true };
      if (mode === 'options' && t !== null && optionWord(t)) return { at: i, why: `${name} would read it as an option`, option: true };
      if (operands === 'script') return { at: i, why: `${name} runs the script file it names`, option: false };
      if (operands === 'subcommand') return { at: i, why: `it would be the subcommand of ${name}, which chooses what runs`, option: false };
      if (operands === 'filter') return { at: i, why: `${name} runs its first operand as its own code`, option: false };
      if (operands === 'code') return { at: i, why: `${name} builds or loads the code it names`, option: false };
      if (operands === 'none') return { at: i, why: `${name} takes no operand the run decides`, option: false };
      if (operands === 'output') return { at: i, why: `${name} writes where its operands name`, option: false };
      if (operands === 'input' && operandCount > 0) return { at: i, why: `${name} writes to its second operand`, option: false };
      if (operands === 'target' && t !== null && t.includes('=')) return { at: i, why: `${name} reads a word with "=" as a setting of its own`, option: false };
      if (operands === 'sources' && !laterOperand(words, i, mode === 'ended')) return { at: i, why: `${name} writes to the last operand it is given`, option: false };
      if (operands === 'tests' && t !== null) {
        const why = testOperandRefusal(name, shape.testFiles, t, folder);
        if (why) return { at: i, why, option: false };
      }
      operandCount++;
      continue;
    }
    // A literal word.
    if (mode === 'options' && t === '--' && shape.end !== 'none') {
      if (shape.end === 'script') return readScript(i + 1);
      mode = shape.end === 'passes' ? 'passed' : 'ended';
      handed = shape.end === 'passes';
      continue;
    }
    const bundle = i === 0 && shape.bundled && t !== null && !t.startsWith('-');
    if (mode === 'options' && t !== null && t !== '--' && (optionWord(t) || bundle)) {
      if (shape.numbers && /^-[0-9]+$/.test(t)) continue;
      if (t.startsWith('--') || shape.single) {
        const eq = t.indexOf('=');
        const spelled = eq < 0 ? t : t.slice(0, eq);
        const opt = shape.single ? spelled.replace(/^--/, '-') : spelled;
        const kind = own(shape.options, opt) ? shape.options[opt] : undefined;
        if (kind === undefined || kind === 'command') loseOption(spelled);
        else if (kind === 'tests') operands = 'tests';
        else if (kind !== 'flag' && kind !== 'attached') {
          if (eq < 0) expect(kind, spelled);
          else take(kind, t.slice(eq + 1));
        } else chose(opt);
      } else if (bundle) {
        // tar's old form: a bundle of letters, whose one letter that takes a value takes the next word.
        let value: { kind: OptionKind; opt: string } | undefined;
        for (const letter of t) {
          const opt = '-' + letter;
          const kind = own(shape.options, opt) ? shape.options[opt] : undefined;
          if (kind === undefined || kind === 'command' || kind === 'attached' || kind === 'pair' || (kind !== 'flag' && kind !== 'tests' && value)) {
            loseOption(t);
            break;
          }
          if (kind !== 'flag' && kind !== 'tests') value = { kind, opt };
          else chose(opt);
        }
        if (now() !== 'lost' && value) expect(value.kind, value.opt);
      } else {
        const letters = t.slice(1);
        for (let k = 0; k < letters.length; k++) {
          const opt = '-' + letters[k];
          const kind = own(shape.options, opt) ? shape.options[opt] : undefined;
          if (kind === undefined || kind === 'command') {
            loseOption(opt);
            break;
          }
          if (kind === 'tests') operands = 'tests';
          if (kind === 'flag' || kind === 'tests') {
            chose(opt);
            continue;
          }
          // The rest of the word is the value; without a rest, the next word is (an attached
          // value has none then).
          if (k + 1 < letters.length) take(kind, letters.slice(k + 1));
          else if (kind !== 'attached') expect(kind, opt);
          break;
        }
      }
      if (optionLost) {
        const r = lostBefore(words, i, (at) => ({ at, why: `${name} reads ${lostAt} in a way the table of known programs does not show, so the words before it may not be data either`, option: false }));
        if (r) return r;
      }
      optionLost = false;
      continue;
    }
    // A literal operand.
    operandCount++;
    if (shape.end === 'script' && shape.script === undefined && scriptName === undefined) scriptName = t ?? undefined;
    else if (shape.end === 'script') toScript.push(i);
    if (operands === 'script') mode = 'passed';
    else if (operands === 'filter') operands = 'data';
    else if (operands === 'subcommand') {
      const sub = t !== null && shape.subcommands && own(shape.subcommands, t) ? shape.subcommands[t] : undefined;
      if (!sub) {
        lose(`the subcommand ${t}`);
        continue;
      }
      shape = sub;
      name = `${name} ${t}`;
      operands = sub.operands ?? 'data';
      operandCount = 0;
      mode = 'options';
    }
  }
  // A value that names where the program writes in the mode the line chose, or in a mode it
  // does not show.
  for (const v of writing) {
    if (doing === undefined || v.modes.includes(doing)) {
      return { at: v.at, why: `${v.shown} ${v.opt} names where it writes${doing === undefined ? ' in the mode the line does not show' : ` when it does ${doing}`}`, option: false };
    }
  }
  return undefined;
}

// find reads -H, -L and -P (ended by '--'), then starting points, then an expression; no option
// of the expression ends it, and -exec's words up to ';' (or '{} +') are a command.
function readFind(shape: Shape, words: CommandWord[]): WordRefusal | undefined {
  let state: 'lead' | 'starts' | 'expr' | 'command' = 'lead';
  let pending: { kind: OptionKind; opt: string } | undefined;
  let command = '';
  // Lost after a word of the expression the table does not know (the empty word among them).
  let lostAt: string | undefined;
  let previous = '';
  const startLike = (t: string) => t.startsWith('-') || FIND_OPERATORS.includes(t);
  // An expression that deletes, writes or runs acts on the files its starting points and tests
  // choose: none of them may be the run's.
  const acting = words.find((w) => !w.decided && w.text !== null && (shape.acts ?? []).includes(w.text));
  if (acting) {
    const at = words.findIndex((w) => w.decided);
    return { at, why: `find ${acting.text} acts on the files its starting points and tests choose`, option: false };
  }
  for (let i = 0; i < words.length; i++) {
    const w = words[i];
    const t = w.text;
    if (pending) {
      const r = valueRefusal(pending.kind, 'find', pending.opt, w, i);
      if (r) return r;
      pending = undefined;
      continue;
    }
    if (lostAt !== undefined) {
      if (w.decided) return { at: i, why: `find reads ${lostAt} in a way the table of known programs does not show, so what follows it may not be data`, option: false };
      continue;
    }
    if (state === 'command') {
      if (w.decided) return { at: i, why: `find ${command} starts the program its words name`, option: false };
      if (t === ';' || (t === '+' && previous === '{}')) state = 'expr';
      previous = t ?? '';
      continue;
    }
    if (w.decided) {
      if (state === 'expr') return { at: i, why: `find would read it as part of its expression`, option: false };
      if (t !== null && startLike(t)) return { at: i, why: `find would read it as an option or an expression`, option: true };
      state = 'starts';
      continue;
    }
    if (state === 'lead') {
      if (t === '-H' || t === '-L' || t === '-P') continue;
      if (t === '--') {
        state = 'starts';
        continue;
      }
    }
    if (state !== 'expr' && t !== null && !startLike(t)) {
      state = 'starts';
      continue;
    }
    state = 'expr';
    const kind = t !== null && own(shape.options, t) ? shape.options[t] : undefined;
    if (kind === undefined) {
      lostAt = t ?? '';
      const r = lostBefore(words, i, (at) => ({ at, why: `find reads ${lostAt} in a way the table of known programs does not show, so the words before it may not be data either`, option: false }));
      if (r) return r;
    } else if (kind === 'command') {
      state = 'command';
      command = t!;
      previous = '';
    } else if (kind !== 'flag') pending = { kind, opt: t! };
  }
  return undefined;
}

// The most of a list file read to judge the names it holds, as a package.json is read.
const MAX_LIST_BYTES = 1 << 20;

// The names a checksum list holds (sha256sum -c): "<digest>  <name>", "<digest> *<name>" or
// "<ALGO> (<name>) = <digest>", a line starting with a backslash holding an escaped name.
export function checksumListNames(text: string): string[] {
  const out: string[] = [];
  for (let line of text.split(/[\n\0]/)) {
    if (line.endsWith('\r')) line = line.slice(0, -1);
    line = line.replace(/^[ \t]+/, '');
    if (line.startsWith('#')) continue;
    const escaped = line.startsWith('\\');
    if (escaped) line = line.slice(1);
    const m = /^[A-Za-z0-9-]+ \((.*)\) = [0-9A-Fa-f]+$/.exec(line) ?? /^[0-9A-Fa-f]+ [ *](.*)$/.exec(line);
    if (!m) continue;
    let name = m[1];
    if (escaped) name = name.replace(/\\(.)/g, (_, c: string) => (c === 'n' ? '\n' : c === 'r' ? '\r' : c));
    out.push(name);
  }
  return out;
}

// Where a program reads lists of files (sha256sum -c), what each list it is given names is what
// a word the run decides would name: a regular file, a folder or nothing, never a device, a FIFO
// or a socket, which the program would read without end. The refusal, or undefined.
export function listedFileRefusal(program: string, argv: unknown[], cwd: string): string | undefined {
  const found = programShape(program);
  const lists = found?.shape.lists;
  if (!lists) return undefined;
  const words = argv.filter((w): w is string => typeof w === 'string');
  const end = words.indexOf('--');
  const options = end < 0 ? words : words.slice(0, end);
  const letters = lists.filter((o) => /^-[^-]$/.test(o)).map((o) => o[1]);
  const listing = options.some((w) => lists.includes(w) || (/^-[^-]/.test(w) && letters.some((l) => w.includes(l))));
  if (!listing) return undefined;
  const at = (name: string) => (name.startsWith('/') ? name : cwd + '/' + name);
  for (let i = 0; i < words.length; i++) {
    const w = words[i];
    if (w === '' || w === '-' || ((end < 0 || i < end) && optionWord(w)) || i === end) continue;
    // Opened without waiting on a FIFO swapped in; only a regular file is read.
    let fd: number;
    try {
      fd = fs.openSync(at(w), fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    } catch {
      continue;
    }
    let text: string;
    try {
      const st = fs.fstatSync(fd);
      if (!st.isFile()) continue;
      if (st.size > MAX_LIST_BYTES) return `WORKFLOW_ARGUMENT_REFUSED: ${found!.name} would read the list ${w}, larger than the ${MAX_LIST_BYTES} bytes checked`;
      text = fs.readFileSync(fd, 'latin1');
    } catch {
      continue;
    } finally {
      fs.closeSync(fd);
    }
    for (const name of checksumListNames(text)) {
      if (name === '-') continue;
      // The list's bytes as they are: a name is any bytes, as the program opens it.
      const bytes = Buffer.from(name, 'latin1');
      let named: fs.Stats;
      try {
        named = fs.statSync(name.startsWith('/') ? bytes : Buffer.concat([Buffer.from(cwd + '/'), bytes]));
      } catch {
        continue;
      }
      if (!named.isFile() && !named.isDirectory()) return `WORKFLOW_ARGUMENT_REFUSED: the list ${w} names what is not a regular file or a folder`;
    }
  }
  return undefined;
}
