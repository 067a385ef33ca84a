// The sandbox process of a run: the generated entry module, the code it runs, where it is
// written, and the command that starts it (under bubblewrap where that works).
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';

import { MAX_LOG_MESSAGE_CHARS } from './engine-ops';

// A line of the child longer than this ends the run: the child cannot make the worker hold
// an unbounded line.
export const MAX_SANDBOX_LINE_BYTES = 4 * 1024 * 1024;

export const HEAP_LIMIT_MB = 256;
// The whole child's address space, off-heap buffers included. The runtime alone reserves some
// 700 MiB of it at start; what is left holds the heap above and about half a gigabyte more.
export const ADDRESS_SPACE_LIMIT_MB = 1536;
export const PRLIMIT_PATH = '/usr/bin/prlimit';

// Runs inside the script's context before the script. It takes the two host values off the
// global object and keeps `send` in a closure, so that nothing of the worker's realm is left
// for the script to reach; everything the script can touch is made here, in its own realm.
// Its completion value, the two functions the outer side calls, stays outside the context.
export const BOOTSTRAP_SOURCE = `(() => {
  'use strict';
  const send = globalThis.__send;
  const argsJson = globalThis.__argsJson;
  const isProxy = globalThis.__isProxy;
  delete globalThis.__send;
  delete globalThis.__argsJson;
  delete globalThis.__isProxy;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const toText = String;
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const ownKeys = Reflect.ownKeys;
  const ownProperty = Reflect.getOwnPropertyDescriptor;
  const protoOf = Reflect.getPrototypeOf;
  const hasOwn = Object.hasOwn;
  const isArray = Array.isArray;
  const sliceText = String.prototype.slice;
  const ErrorType = Error;
  const ErrorProto = Error.prototype;
  const TypeErrorType = TypeError;
  const RangeErrorType = RangeError;
  const PromiseType = Promise;
  const dateTime = Date.prototype.getTime;
  const dateText = Date.prototype.toISOString;
  const hostErrors = new WeakMap();
  const rememberError = WeakMap.prototype.set;
  const recallError = WeakMap.prototype.get;
  const WeakSetType = WeakSet;
  const markSeen = WeakSet.prototype.add;
  const wasSeen = WeakSet.prototype.has;
  const unmarkSeen = WeakSet.prototype.delete;
  const pending = Object.create(null);
  const LOG_CHARS = ${MAX_LOG_MESSAGE_CHARS};
  const MESSAGE_BYTES = ${MAX_SANDBOX_LINE_BYTES};
  const codeAt = String.prototype.charCodeAt;
  let nextLocal = 0;
  let nextReq = 0;

  // A message as JSON text, read with the builtins taken above and nothing the script can
  // define: own enumerable data properties only, no toJSON, no getters, no proxies. What the
  // lowered code put in a message is what its line carries.
  const encode = (root) => {
    const seen = new WeakSetType();
    let size = 0;
    // Counted in bytes of UTF-8, as the host reads the line: a unit past U+007F takes two or
    // three, a surrogate pair four.
    const grow = (text) => {
      size += text.length;
      for (let i = 0; i < text.length && size <= MESSAGE_BYTES; i++) {
        const c = apply(codeAt, text, [i]);
        if (c >= 0x80) size += c >= 0x800 && (c < 0xd800 || c > 0xdfff) ? 2 : 1;
      }
      if (size > MESSAGE_BYTES) throw new RangeErrorType('a workflow message may hold at most ' + MESSAGE_BYTES + ' bytes');
      return text;
    };
    const plainDate = (value) => {
      try {
        apply(dateTime, value, []);
      } catch {
        return undefined;
      }
      try {
        return stringify(apply(dateText, value, []));
      } catch {
        return 'null';
      }
    };
    const item = (value) => {
      switch (typeof value) {
        case 'string':
          return grow(stringify(value));
        case 'number':
          return grow(value === value && value !== 1 / 0 && value !== -1 / 0 ? stringify(value) : 'null');
        case 'boolean':
          return grow(value ? 'true' : 'false');
        case 'bigint':
          throw new TypeErrorType('a BigInt cannot be sent to the workflow host');
        case 'undefined':
        case 'function':
        case 'symbol':
          return undefined;
      }
      if (value === null) return grow('null');
      if (isProxy(value)) throw new TypeErrorType('a Proxy cannot be sent to the workflow host');
      const date = plainDate(value);
      if (date !== undefined) return grow(date);
      if (apply(wasSeen, seen, [value])) throw new TypeErrorType('a circular value cannot be sent to the workflow host');
      apply(markSeen, seen, [value]);
      let out;
      if (isArray(value)) {
        const length = ownProperty(value, 'length').value;
        out = grow('[');
        for (let i = 0; i < length; i++) {
          if (i > 0) out += grow(',');
          const d = ownProperty(value, '' + i);
          const text = d !== undefined && hasOwn(d, 'value') ? item(d.value) : undefined;
          out += text === undefined ? grow('null') : text;
        }
        out += grow(']');
      } else {
        const keys = ownKeys(value);
        out = grow('{');
        let first = true;
        for (let i = 0; i < keys.length; i++) {
          const k = keys[i];
          if (typeof k !== 'string') continue;
          const d = ownProperty(value, k);
          if (d === undefined || !d.enumerable || !hasOwn(d, 'value')) continue;
          const text = item(d.value);
          if (text === undefined) continue;
          out += grow((first ? '' : ',') + stringify(k) + ':') + text;
          first = false;
        }
        out += grow('}');
      }
      apply(unmarkSeen, seen, [value]);
      return out;
    };
    return item(root);
  };
  // A member of an object or of what it inherits, read only where it is a plain value.
  const dataOf = (object, key) => {
    let o = object;
    for (let depth = 0; depth < 64 && o !== null && (typeof o === 'object' || typeof o === 'function'); depth++) {
      if (isProxy(o)) return undefined;
      const d = ownProperty(o, key);
      if (d !== undefined) return hasOwn(d, 'value') ? d.value : undefined;
      o = protoOf(o);
    }
    return undefined;
  };
  const isError = (value) => {
    let o = value;
    for (let depth = 0; depth < 64 && o !== null && typeof o === 'object'; depth++) {
      if (isProxy(o)) return false;
      o = protoOf(o);
      if (o === ErrorProto) return true;
    }
    return false;
  };

  // Whatever the host side throws (a closed pipe, a stack overflow inside it) is an object of
  // its realm: it is dropped here and one of this realm thrown instead.
  const emit = (message) => {
    const text = encode(message);
    let failed = false;
    try {
      send(text);
    } catch {
      failed = true;
    }
    if (failed) throw new ErrorType('the workflow sandbox could not write to its host');
  };
  const request = (message) => {
    const id = 'r' + ++nextReq;
    message.id = id;
    const promise = new PromiseType((resolve, reject) => {
      pending[id] = { resolve, reject };
    });
    try {
      emit(message);
    } catch (e) {
      delete pending[id];
      throw e;
    }
    return promise;
  };
  const createActor = (siteId, name, persona) => {
    const localId = 'local#' + ++nextLocal;
    emit({ kind: 'create-actor', localId, siteId, name, persona });
    return localId;
  };
  const ask = (siteId, actor, instructions) => request({ kind: 'request', id: '', type: 'ask', siteId, actor, instructions });
  const worldRead = (siteId, op, args) => request({ kind: 'request', id: '', type: 'world-read', siteId, op, args });
  const publishArtifact = (siteId, op, args) =>
    request({ kind: 'request', id: '', type: 'publish-artifact', siteId, artifactOp: op, args });
  const declareArtifact = (siteId, op, args) => {
    emit({ kind: 'event', type: 'declare-artifact', siteId, op, args });
  };
  const report = (siteId, item, artifactId) => {
    emit({ kind: 'event', type: 'report', siteId, item, artifactId });
  };
  // A long message is cut here already, so that the pipe never carries more than the host keeps.
  const log = (message) => {
    const text = toText(message);
    if (text.length <= LOG_CHARS) return emit({ kind: 'event', type: 'log', message: text });
    emit({ kind: 'event', type: 'log', message: apply(sliceText, text, [0, LOG_CHARS]), cut: text.length - LOG_CHARS });
  };
  const enterPhase = (name) => emit({ kind: 'event', type: 'phase-entered', name: toText(name) });

  const args = freeze(parse(argsJson));
  // Handed to the script as its one parameter, never set on the global object.
  const host = freeze({ args, createActor, ask, worldRead, publishArtifact, declareArtifact, report, log, enterPhase });

  const ANSWER_MEMBERS = ['name', 'code', 'violations', 'finalText'];
  const deliver = (line) => {
    let answer;
    try {
      answer = parse(line);
    } catch {
      return;
    }
    if (answer === null || typeof answer !== 'object' || answer.kind !== 'response' || typeof answer.id !== 'string') return;
    const waiting = pending[answer.id];
    if (waiting === undefined) return;
    delete pending[answer.id];
    if (answer.ok) {
      waiting.resolve(answer.value);
      return;
    }
    const given = answer.error !== null && typeof answer.error === 'object' ? answer.error : {};
    let error = new ErrorType(typeof given.message === 'string' && given.message !== '' ? given.message : 'workflow host error');
    try {
      for (let i = 0; i < ANSWER_MEMBERS.length; i++) {
        const k = ANSWER_MEMBERS[i];
        if (given[k] !== undefined) error[k] = given[k];
      }
      apply(rememberError, hostErrors, [error, answer.id]);
    } catch (e) {
      // What the script changed on the prototypes threw: the request still ends.
      error = e;
    }
    waiting.reject(error);
  };

  const textOf = (value) => {
    try {
      return toText(value);
    } catch {
      return 'unknown error';
    }
  };
  const fail = (thrown) => {
    if (isError(thrown)) {
      try {
        emit({
          kind: 'complete',
          ok: false,
          error: {
            name: dataOf(thrown, 'name'),
            message: dataOf(thrown, 'message'),
            stack: dataOf(thrown, 'stack'),
            code: dataOf(thrown, 'code'),
            violations: dataOf(thrown, 'violations'),
            finalText: dataOf(thrown, 'finalText'),
            originRequestId: apply(recallError, hostErrors, [thrown]),
          },
        });
        return;
      } catch {}
    }
    try {
      emit({ kind: 'complete', ok: false, error: { name: 'Error', message: textOf(thrown) } });
    } catch {}
  };
  const execute = async (script) => {
    let ok = true;
    let value;
    try {
      value = await script(host);
    } catch (e) {
      ok = false;
      value = e;
    }
    try {
      if (ok) {
        try {
          emit({ kind: 'complete', ok: true, value });
        } catch (e) {
          fail(e);
        }
      } else {
        fail(value);
      }
    } finally {
      try {
        send(null);
      } catch {}
    }
  };

  const RealDate = Date;
  class WorkflowDate extends RealDate {
    constructor(...given) {
      if (given.length === 0) throw new ErrorType('argless new Date() is disabled in workflows');
      return construct(RealDate, given, new.target);
    }
    static now() {
      throw new ErrorType('Date.now() is disabled in workflows');
    }
  }
  globalThis.Date = WorkflowDate;
  Math.random = () => {
    throw new ErrorType('Math.random() is disabled in workflows');
  };
  return freeze({ deliver, execute });
})()
`;

// The sandbox main function as it stands in the entry module (strict there, being a module).
// `send` with null means the script has finished: the reader closes so that the process ends.
const SANDBOX_MAIN_SOURCE = `function sandboxMain(deps, payload) {
  const { vm, createInterface, stdin, stdout } = deps;
  const isProxy = deps.types.isProxy;
  const write = (text) => {
    try {
      stdout.write(text + '\\n');
    } catch {}
  };
  let reader;
  const send = (text) => {
    if (typeof text === 'string') write(text);
    else if (text === null && reader) reader.close();
  };
  const options = { name: 'workflow-sandbox', codeGeneration: { strings: false, wasm: false } };
  const isolated = vm.constants && vm.constants.DONT_CONTEXTIFY !== undefined;
  const context = vm.createContext(isolated ? vm.constants.DONT_CONTEXTIFY : Object.create(null), options);
  context.__argsJson = JSON.stringify(payload.args !== null && typeof payload.args === 'object' ? payload.args : {});
  context.__send = send;
  context.__isProxy = isProxy;
  const outer = vm.runInContext(BOOTSTRAP, context, { filename: 'workflow-bootstrap.js' });
  const deliver = outer.deliver;
  const execute = outer.execute;
  let script;
  try {
    if (typeof payload.host !== 'string' || !/^[A-Za-z_$][A-Za-z0-9_$]*$/.test(payload.host)) throw new TypeError('the workflow sandbox has no host binding');
    script = new vm.Script('(async (' + payload.host + ') => {"use strict";\\n' + payload.lowered + '\\n})', { filename: 'workflow-script.js' }).runInContext(context);
  } catch (e) {
    const error = { name: (e && e.name) || 'SyntaxError', message: e && e.message !== undefined ? e.message : String(e), stack: e && e.stack };
    write(JSON.stringify({ kind: 'complete', ok: false, error }));
    return;
  }
  reader = createInterface({ input: stdin, crlfDelay: Infinity });
  reader.on('line', (line) => {
    if (line.trim() === '') return;
    try {
      deliver(line);
    } catch {}
  });
  execute(script);
}`;

export interface SandboxPayload {
  lowered: string;
  // The name of the host parameter the lowered code uses.
  host: string;
  args: unknown;
  maxOldSpaceSizeMb: number;
}

export const sanitizeRunId = (runId: string) => runId.replace(/[^A-Za-z0-9._-]/g, '_');

export function entryFileSource(runId: string, payload: SandboxPayload): string {
  return [
    '// calvenor dynamic workflow run ' + sanitizeRunId(runId),
    '// Generated by @calvenor/dynamic-workflow-runtime before every launch; safe to delete once the run has settled.',
    "import { realpathSync } from 'node:fs';",
    "import { createInterface } from 'node:readline';",
    "import { fileURLToPath } from 'node:url';",
    "import { types } from 'node:util';",
    "import { setFlagsFromString } from 'node:v8';",
    "import vm from 'node:vm';",
    '',
    'export const payload = ' + JSON.stringify(payload) + ';',
    'const BOOTSTRAP = ' + JSON.stringify(BOOTSTRAP_SOURCE) + ';',
    'const main = ' + SANDBOX_MAIN_SOURCE + ';',
    'export function start(deps) {',
    '  return main(deps, payload);',
    '}',
    '',
    "const heap = payload.maxOldSpaceSizeMb;",
    "if (typeof heap === 'number' && Number.isFinite(heap) && heap > 0 && !process.execArgv.some((a) => a.startsWith('--max-old-space-size'))) {",
    '  try {',
    "    setFlagsFromString('--max-old-space-size=' + Math.trunc(heap));",
    '  } catch {}',
    '}',
    // The worker hands this file over as a descriptor, whose name is the same on both sides;
    // started by its path, the real paths are compared.
    'let entry = false;',
    'try {',
    '  const self = fileURLToPath(import.meta.url);',
    '  entry = process.argv[1] === self || realpathSync(process.argv[1]) === realpathSync(self);',
    '} catch {}',
    'if (entry) {',
    // Printing an uncaught value would read it with the host's inspector, which calls what the
    // script put on it: the process ends with a fixed text instead.
    "  process.on('unhandledRejection', () => {",
    "    process.stderr.write('The workflow script left a promise rejection unhandled.\\n');",
    '    process.exit(1);',
    '  });',
    "  process.on('uncaughtException', () => {",
    "    process.stderr.write('The workflow sandbox process failed with an uncaught exception.\\n');",
    '    process.exit(1);',
    '  });',
    '  start({ vm, types, createInterface, stdin: process.stdin, stdout: process.stdout });',
    '}',
    '',
  ].join('\n');
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// A folder is held by a descriptor once judged, and every name in it is reached through that
// descriptor (/proc/self/fd/N/name): a folder renamed or swapped after the judgement gets
// nothing, as the path is never walked again.
const HELD_DIR = fs.constants.O_RDONLY | fs.constants.O_DIRECTORY | fs.constants.O_NOFOLLOW;
const beneath = (fd: number, name: string) => `/proc/self/fd/${fd}/${name}`;

// A folder of this user's that no one else can write or swap, opened through no link and judged
// on the descriptor it is then held by: a link, another user's folder or one that others may
// write is refused.
function openOwnFolder(at: string, shown: string): number {
  let fd: number;
  try {
    fd = fs.openSync(at, HELD_DIR);
  } catch (e: any) {
    if (e?.code === 'ELOOP') throw new Error(`${shown} is a symbolic link`);
    if (e?.code === 'ENOTDIR') throw new Error(`${shown} is not a folder`);
    throw e;
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isDirectory()) throw new Error(`${shown} is not a folder`);
    const uid = typeof process.getuid === 'function' ? process.getuid() : st.uid;
    if (st.uid !== uid) throw new Error(`${shown} belongs to another user`);
    if ((st.mode & 0o022) !== 0) throw new Error(`${shown} is writable by other users`);
  } catch (e) {
    fs.closeSync(fd);
    throw e;
  }
  return fd;
}

function makeIn(at: string, mode: number): void {
  try {
    fs.mkdirSync(at, { mode });
  } catch (e: any) {
    if (e?.code !== 'EEXIST') throw e;
  }
}

// Each folder of the project's own path is made or checked as a folder beneath the one before it,
// never followed as a link: a repository could otherwise point it anywhere. A folder of another
// user's, or one that others may write, is not used: whoever can write it could put their file in
// the entry's place.
function projectFolder(cwd: string): { fd: number; shown: string } {
  let fd = fs.openSync(cwd, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
  let shown = cwd;
  try {
    for (const name of ['.calvenor', 'workflow-runs']) {
      makeIn(beneath(fd, name), 0o755);
      const next = openOwnFolder(beneath(fd, name), path.join(shown, name));
      fs.closeSync(fd);
      fd = next;
      shown = path.join(shown, name);
    }
  } catch (e) {
    fs.closeSync(fd);
    throw e;
  }
  return { fd, shown };
}

// The entry file, written new, and a read-only descriptor of it that the child is started
// with: whatever is renamed into the file's place later is never what the child runs. remove
// takes it away once the run has ended: the file written here (one renamed into its place is
// left alone) and, when the folder was made for this run alone, that folder too.
export interface EntryFile {
  path: string;
  fd: number;
  remove(): void;
}

// The file, made new through no link with owner-only mode; its identity, and with keep a second
// open of it for reading only, through the descriptor.
function writeNoFollow(file: string, text: string, keep = false): { id: string; fd?: number } {
  const fd = fs.openSync(file, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW, 0o600);
  try {
    fs.writeFileSync(fd, text);
    const st = fs.fstatSync(fd, { bigint: true });
    return { id: `${st.dev}:${st.ino}`, fd: keep ? fs.openSync(`/proc/self/fd/${fd}`, fs.constants.O_RDONLY) : undefined };
  } finally {
    fs.closeSync(fd);
  }
}

// Removes name beneath the held folder when it is still the file written there.
function removeWritten(dir: number, name: string, id: string | undefined): void {
  if (id === undefined) return;
  try {
    const st = fs.lstatSync(beneath(dir, name), { bigint: true });
    if (`${st.dev}:${st.ino}` === id) fs.unlinkSync(beneath(dir, name));
  } catch {
    // Gone already, or not ours to remove.
  }
}

// Writes the entry beneath the held folder dir (which it takes over); made: the folder's parent,
// held, and its name there, when the folder was made for this run alone.
function writeIn(dir: number, shown: string, file: string, text: string, made?: { parent: number; name: string }): EntryFile {
  let gitignore: string | undefined;
  // The held folders let go; a folder made for this run alone removed first when nothing but
  // what was written here is left in it (anything another hand put there stays, and so does the
  // folder).
  const release = () => {
    if (made) {
      removeWritten(dir, '.gitignore', gitignore);
      try {
        fs.rmdirSync(beneath(made.parent, made.name));
      } catch {}
    }
    fs.closeSync(dir);
    if (made) fs.closeSync(made.parent);
  };
  let entry: { id: string; fd?: number };
  try {
    try {
      gitignore = writeNoFollow(beneath(dir, '.gitignore'), '*\n').id;
    } catch (e: any) {
      if (e?.code !== 'EEXIST') throw e;
    }
    // A new file renamed over the old one: whatever stood there (a link, a second name of
    // another file) is replaced, never written through.
    const temp = `.${file}.${process.pid}.${randomBytes(6).toString('hex')}`;
    entry = writeNoFollow(beneath(dir, temp), text, true);
    try {
      fs.renameSync(beneath(dir, temp), beneath(dir, file));
    } catch (e) {
      fs.closeSync(entry.fd!);
      fs.rmSync(beneath(dir, temp), { force: true });
      throw e;
    }
  } catch (e) {
    release();
    throw e;
  }
  let removed = false;
  return {
    path: path.join(shown, file),
    fd: entry.fd!,
    remove() {
      if (removed) return;
      removed = true;
      removeWritten(dir, file, entry.id);
      release();
    },
  };
}

// The user's own folder under the system's temporary folder, named by their user id.
export const fallbackFolder = () => path.join(os.tmpdir(), `calvenor-workflow-runs-${typeof process.getuid === 'function' ? process.getuid() : 'user'}`);

// Writes the entry file in the project's folder, else in the user's private folder under the
// system's temporary folder, else (where that name is taken by a folder that is not theirs
// alone) in a private folder made new for it; answers its path, the descriptor to start the
// child with, which the caller closes, and remove, which the caller calls once the run has
// ended. A folder that is not the user's is left as it is.
export function writeEntryFile(cwd: string, runId: string, payload: SandboxPayload): EntryFile {
  const name = sanitizeRunId(runId) + '.mjs';
  const text = entryFileSource(runId, payload);
  try {
    const project = projectFolder(cwd);
    return writeIn(project.fd, project.shown, name, text);
  } catch {
    const dir = fallbackFolder();
    try {
      try {
        fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
      } catch (e: any) {
        if (e?.code !== 'EEXIST') throw e;
      }
      return writeIn(openOwnFolder(dir, dir), dir, name, text);
    } catch (first) {
      try {
        const tmp = fs.openSync(os.tmpdir(), fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
        let fresh: number;
        let made: string;
        try {
          made = path.basename(fs.mkdtempSync(path.join(os.tmpdir(), 'calvenor-workflow-run-')));
          fresh = openOwnFolder(beneath(tmp, made), path.join(os.tmpdir(), made));
        } catch (e) {
          fs.closeSync(tmp);
          throw e;
        }
        return writeIn(fresh, path.join(os.tmpdir(), made), name, text, { parent: tmp, name: made });
      } catch (e) {
        throw new Error(`${errText(first)}; ${errText(e)}`);
      }
    }
  }
}

// The sandbox child's environment: the locale and the time zone (which dates built from
// arguments read), and nothing of the worker's secrets or runtime options.
export function sandboxEnvironment(env: NodeJS.ProcessEnv): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(env)) {
    if (v !== undefined && (k === 'LANG' || k === 'TZ' || k.startsWith('LC_'))) out[k] = v;
  }
  out.ELECTRON_RUN_AS_NODE = '1';
  return out;
}

export const BWRAP_PATH = '/usr/bin/bwrap';

// The system's programs and libraries and the few files of /etc that a runtime reads at start:
// each lies in a row of molvek's one table of the host's places (internal/tools/files/
// system_places.cc) and holds nothing that table hides, which a test of molvek's checks.
const SYSTEM_READ_ROOTS = [
  '/bin', '/sbin', '/lib', '/lib64', '/lib32', '/usr/bin', '/usr/sbin', '/usr/lib', '/usr/lib64', '/usr/lib32',
  '/usr/libexec', '/usr/share', '/etc/alternatives', '/etc/ld.so.cache', '/etc/ld.so.conf', '/etc/ld.so.conf.d',
  '/etc/ssl/certs', '/etc/ssl/openssl.cnf', '/etc/localtime', '/usr/local/bin', '/usr/local/lib', '/usr/local/share',
];

// The bubblewrap options of the sandbox child: namespaces of its own (no network), no
// capabilities, and a read-only file system of nothing but the system's roots and the
// runtime's own folder, so that neither the project nor the home folder is there; the entry
// file comes in as a descriptor.
export function bubblewrapOptions(runtime: string, env: Record<string, string>): string[] {
  const out = ['--unshare-all', '--unshare-user', '--disable-userns', '--cap-drop', 'ALL', '--die-with-parent', '--new-session'];
  // The runtime's own folder holds what an installed runtime (or an Electron binary) loads.
  const roots = [...SYSTEM_READ_ROOTS, path.dirname(runtime)];
  const seen = new Set<string>();
  for (const r of roots) {
    if (seen.has(r) || [...seen].some((s) => r.startsWith(s + '/'))) continue;
    seen.add(r);
    let st: fs.Stats;
    try {
      st = fs.lstatSync(r);
    } catch {
      continue;
    }
    if (st.isSymbolicLink()) out.push('--symlink', fs.readlinkSync(r), r);
    else out.push('--ro-bind', r, r);
  }
  out.push('--dev', '/dev', '--proc', '/proc');
  out.push('--remount-ro', '/', '--clearenv');
  for (const [k, v] of Object.entries(env)) out.push('--setenv', k, v);
  out.push('--chdir', '/');
  return out;
}

// Whether a program (the tool, then its arguments) ends well on Linux, asked once per key.
const probes = new Map<string, Promise<boolean>>();
function probeOnce(key: string, tool: string, args: () => string[], env: Record<string, string>): Promise<boolean> {
  let works = probes.get(key);
  if (!works) {
    works = new Promise((resolve) => {
      if (process.platform !== 'linux' || !fs.existsSync(tool)) return resolve(false);
      execFile(tool, args(), { env, timeout: 20000, maxBuffer: 4096 }, (err) => resolve(!err));
    });
    probes.set(key, works);
  }
  return works;
}

// Whether bubblewrap starts this runtime here with the options above.
export const bubblewrapUsable = (runtime: string) =>
  probeOnce('bwrap\0' + runtime, BWRAP_PATH, () => [...bubblewrapOptions(runtime, sandboxEnvironment(process.env)), '--', runtime, '--version'], {});

export interface SandboxCommand {
  program: string;
  args: string[];
  // The environment of the program started: bubblewrap itself gets none, the runtime its own
  // through the options.
  env: Record<string, string>;
}

// Whether this runtime starts under the address-space bound. A runtime that reserves more than
// the bound at start (some embedders reserve gigabytes up front) runs with its heap bound only.
export const addressBoundUsable = (runtime: string) =>
  probeOnce('as\0' + runtime, PRLIMIT_PATH, () => ['--as=' + ADDRESS_SPACE_LIMIT_MB * 1024 * 1024, '--', runtime, '--max-old-space-size=' + HEAP_LIMIT_MB, '-e', '0'], sandboxEnvironment(process.env));

// The descriptor the child finds its entry file on, and the name it opens it by: taken as it
// stands (not for the file it points to), so that no path of the file is read again.
export const ENTRY_FD = 3;
export const ENTRY_NAME = `/proc/self/fd/${ENTRY_FD}`;

export function sandboxCommand(runtime: string, confined: boolean, bounded = false): SandboxCommand {
  const env = sandboxEnvironment(process.env);
  // No code is made from text in any realm of the child, its own included: an object of its
  // realm that reached the script would still give no way to compile code there.
  const runtimeArgs = ['--max-old-space-size=' + HEAP_LIMIT_MB, '--disallow-code-generation-from-strings', '--preserve-symlinks-main', ENTRY_NAME];
  const cmd = confined
    ? { program: BWRAP_PATH, args: [...bubblewrapOptions(runtime, env), '--', runtime, ...runtimeArgs], env: {} }
    : { program: runtime, args: runtimeArgs, env };
  if (!bounded) return cmd;
  // The address-space limit is set before anything of the child runs and holds for all it
  // starts, off-heap buffers included.
  return { program: PRLIMIT_PATH, args: ['--as=' + ADDRESS_SPACE_LIMIT_MB * 1024 * 1024, '--', cmd.program, ...cmd.args], env: cmd.env };
}
