// The sandbox process of a run: the generated entry module, the code it runs, the nameless file
// it is written in, and the command that starts it (under bubblewrap where that works).
import { execFile } from 'node:child_process';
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

// A file of no name in any folder (Linux's O_TMPFILE); made with O_EXCL it can never be given
// one.
const O_TMPFILE = 0o20000000 | fs.constants.O_DIRECTORY;

// The entry file: a descriptor, for reading only, of a file that has no name in any folder,
// which the child is started with. No command of this run or another can name it, so none can
// rewrite it, and nothing of it is left behind however the worker ends. remove lets go of it
// once the child holds its own copy.
export interface EntryFile {
  fd: number;
  remove(): void;
}

// Writes the entry file in the system's temporary folder's file system, or in /dev/shm where
// that one keeps no files without names.
export function writeEntryFile(runId: string, payload: SandboxPayload): EntryFile {
  const text = entryFileSource(runId, payload);
  const failed: string[] = [];
  for (const dir of [os.tmpdir(), '/dev/shm']) {
    let fd: number;
    try {
      fd = fs.openSync(dir, O_TMPFILE | fs.constants.O_RDWR | fs.constants.O_EXCL, 0o600);
    } catch (e) {
      failed.push(`${dir}: ${errText(e)}`);
      continue;
    }
    try {
      fs.writeFileSync(fd, text);
      const read = fs.openSync(`/proc/self/fd/${fd}`, fs.constants.O_RDONLY);
      let open = true;
      return {
        fd: read,
        remove() {
          if (open) fs.closeSync(read);
          open = false;
        },
      };
    } finally {
      fs.closeSync(fd);
    }
  }
  throw new Error(`no file without a name could be made for the sandbox entry (${failed.join('; ')})`);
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
