// Runs a lowered script in its sandbox process and hands each of the child's messages, in
// order, to the run engine; the engine's answers go back as lines on the child's input.
import { ChildProcess, spawn } from 'node:child_process';
import * as fs from 'node:fs';
import * as os from 'node:os';
import { EngineCallbacks, WorkerDriver } from './driver';
import { MakeRunEngine, RunCaps, RunEngineOps, Settlement, AskSpec, Violation } from './engine-ops';
import { ADDRESS_SPACE_LIMIT_MB, ENTRY_FD, EntryFile, HEAP_LIMIT_MB, MAX_SANDBOX_LINE_BYTES, addressBoundUsable, bubblewrapUsable, sandboxCommand, writeEntryFile } from './sandbox';
import { checkHostBinding } from './lowering';
import { CommandWord, RunFolder, listedFileRefusal, readCommand, runFolder } from './programs';
import type { CheckedSite } from './sites';
import { WorkflowError } from './workflow-error';

export const STDERR_TAIL_BYTES = 65536;

export { WorkflowError, MAX_SANDBOX_LINE_BYTES };

export const isWorkflowError = (e: unknown): e is WorkflowError =>
  e instanceof Error && e.name === 'WorkflowError' && typeof (e as any).code === 'string';

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface RunOptions {
  scriptText?: string;
  lowered: string;
  // The name of the host parameter in the lowered code.
  hostBinding: string;
  // The checked script's sites and phase names: the child may ask for nothing else.
  sites: Record<string, CheckedSite>;
  phases?: string[];
  runId?: string;
  scriptHash?: string;
  cwd?: string;
  args?: unknown;
  name?: string;
  completionPolicy?: string;
  parentSessionId?: string;
  caps?: RunCaps;
  askSpecs?: Record<string, AskSpec>;
  validate?: (schema: unknown, value: unknown) => Violation[];
  signal?: AbortSignal;
  makeDriver?: (engine: EngineCallbacks) => WorkerDriver;
  // The name the start command used for the driver factory before.
  createDriver?: (engine: EngineCallbacks) => WorkerDriver;
  makeEngine?: MakeRunEngine;
  // The runtime executable of the sandbox child: the worker's own by default.
  runtime?: string;
}

const ENGINE_CALLBACKS = ['askStats', 'askTurnEnded', 'askFailed', 'askProgress', 'askWaiting', 'askExecuting', 'askSubmitAttempted'] as const;

export async function runWorkflowScript(options: RunOptions): Promise<Settlement> {
  const makeEngine = options.makeEngine;
  if (!makeEngine) throw new Error('workflow run engine is not available in this worker');
  const makeDriver = options.makeDriver ?? options.createDriver;
  if (!makeDriver) throw new Error('workflow run needs a driver factory');
  const host = checkHostBinding(options.hostBinding);
  if (options.sites === null || typeof options.sites !== 'object') throw new Error('workflow run needs the site table of its checked script');
  const runId = options.runId ?? 'run';
  const cwd = options.cwd ?? process.cwd();
  const bounds: SiteBounds = { sites: options.sites, phases: new Set(options.phases ?? []), cwd };
  let engine: RunEngineOps | undefined;
  const forward = {} as EngineCallbacks;
  for (const k of ENGINE_CALLBACKS) (forward as any)[k] = (...a: unknown[]) => (engine as any)?.[k](...a);
  const driver = makeDriver(forward);
  engine = makeEngine({
    runId,
    driver,
    caps: options.caps ?? { maxConcurrency: 4 },
    completionPolicy: options.completionPolicy ?? 'result_only',
    askSpecs: options.askSpecs ?? {},
    // A run without the validator must not accept every typed result.
    validate:
      options.validate ??
      (() => {
        throw new Error('workflow run has no value validator');
      }),
    scriptText: options.scriptText,
    name: options.name,
    args: options.args,
    scriptHash: options.scriptHash,
    parentSessionId: options.parentSessionId,
    cwd,
  });
  let child: ChildProcess;
  let confined = false;
  let bounded = false;
  let entry: EntryFile | undefined;
  try {
    const runtime = fs.realpathSync(options.runtime ?? process.execPath);
    confined = await bubblewrapUsable(runtime);
    bounded = await addressBoundUsable(runtime);
    entry = writeEntryFile(runId, { lowered: options.lowered, host, args: options.args ?? {}, maxOldSpaceSizeMb: HEAP_LIMIT_MB });
    const cmd = sandboxCommand(runtime, confined, bounded);
    const stdio: any[] = ['pipe', 'pipe', 'pipe'];
    stdio[ENTRY_FD] = entry.fd;
    // A group of its own, so that its end takes what bubblewrap had started too: a sandbox
    // process killed while it starts leaves its first child waiting for it, outside any kill
    // of the process alone.
    child = spawn(cmd.program, cmd.args, { cwd, env: cmd.env, stdio, detached: true });
  } catch (e) {
    engine.stop('interrupted', new WorkflowError('Interrupted', 'Could not start the workflow sandbox process: ' + messageOf(e)));
    return engine.settled;
  } finally {
    entry?.remove();
  }
  return supervise(engine, child, options.signal, bounds, confined, bounded);
}

export interface SiteBounds {
  sites: Record<string, CheckedSite>;
  phases: Set<string>;
  // The run's folder: its package scripts, its folders and the files a command's words name.
  cwd?: string;
}

// The arguments of the world requests siteRefusal let through, for the handler to send on.
const checkedArguments = new WeakMap<object, unknown[]>();

const PRESET_OPS = ['chart', 'table', 'metrics', 'board'];

// What a message of the child asks for, checked against the checked script's own sites: the
// lowered code only ever sends those, so anything else is code that went around it.
export function siteRefusal(bounds: SiteBounds, msg: any): string | undefined {
  const site = (id: unknown) => (typeof id === 'string' && Object.prototype.hasOwnProperty.call(bounds.sites, id) ? bounds.sites[id] : undefined);
  const named = (id: unknown) => (typeof id === 'string' ? JSON.stringify(id.slice(0, 80)) : 'without an id');
  // A world or artifact call names its operation: one without it is no call of the site's.
  const expect = (kind: CheckedSite['kind'], op?: unknown, preset?: boolean) => {
    const s = site(msg.siteId);
    if (!s || s.kind !== kind) return `${/^[aeiou]/.test(kind) ? 'an' : 'a'} ${kind} call at site ${named(msg.siteId)}, which the checked script does not have`;
    if ((kind === 'world' || kind === 'artifact') && (typeof op !== 'string' || s.op !== op))
      return `operation ${typeof op === 'string' ? JSON.stringify(op.slice(0, 40)) : 'without a name'} at site ${named(msg.siteId)}, which the checked script calls as ${s.op}`;
    if (preset !== undefined && PRESET_OPS.includes(String(s.op)) !== preset) return `a ${preset ? 'declaration' : 'publication'} at site ${named(msg.siteId)}, which the checked script does not make`;
    return undefined;
  };
  switch (msg.kind) {
    case 'create-actor':
      return expect('actor');
    case 'event':
      if (msg.type === 'report') return expect('report');
      if (msg.type === 'declare-artifact') return expect('artifact', msg.op, true);
      if (msg.type === 'phase-entered') return bounds.phases.has(msg.name) ? undefined : `phase ${named(msg.name)}, which the checked script does not mark`;
      if (msg.type === 'log') return undefined;
      return `an event of type ${named(msg.type)}`;
    case 'request':
      if (msg.type === 'ask') return expect('ask');
      if (msg.type === 'publish-artifact') return expect('artifact', msg.artifactOp, false);
      if (msg.type === 'world-read') {
        const wrong = expect('world', msg.op);
        if (wrong !== undefined) return wrong;
        const checked = worldArguments(bounds.sites[msg.siteId], msg.args, bounds.cwd !== undefined ? runFolder(bounds.cwd) : undefined);
        if (checked.args) checkedArguments.set(msg, checked.args);
        return checked.refusal;
      }
      return `a request of type ${named(msg.type)}`;
    case 'complete':
      return undefined;
  }
  return `a message of kind ${named(msg.kind)}`;
}

// The operations of the outside world by the types of their arguments (the facade's, in order)
// and how many must be given.
const READ_ARGUMENTS: Record<string, { types: ('string' | 'number')[]; required: number }> = {
  glob: { types: ['string'], required: 1 },
  read: { types: ['string'], required: 1 },
  grep: { types: ['string', 'string'], required: 1 },
  'git-changed-files': { types: ['string'], required: 0 },
  'git-diff': { types: ['string', 'string'], required: 0 },
  'git-status': { types: [], required: 0 },
  'git-log': { types: ['number'], required: 0 },
};

const shownAs = (v: unknown) => (typeof v === 'string' ? JSON.stringify(v.slice(0, 80)) : typeof v === 'number' ? String(v) : 'a value decided at run time');

// The arguments of a world request held to its checked site (the host holds them to the same
// rule): a command has as many words as its label shows (or more where it ends open), every
// literal word in its place, and each word decided at run time where its program, read as the
// table of known programs shows, takes plain data (never read as an option); a read has
// its arguments in place, one decided at run time of the type the operation takes (left out
// only where it may be), and a git operation no text that starts with "-". Of a command's
// options only the time limit goes on (the host refuses any other). Answers what goes on to the engine, or why the request
// is refused. A package script a command hands its words to, and a folder a test runner is
// given, are read in folder.
export function worldArguments(site: CheckedSite, given: unknown, folder?: RunFolder): { args: unknown[]; refusal?: undefined } | { args?: undefined; refusal: string } {
  const at = `at a ${site.op} site`;
  if (!Array.isArray(given)) return { refusal: `arguments that are not a list ${at}` };
  const words = Array.isArray(site.words) ? site.words : [];
  if (site.op === 'run') {
    const [program, list, options] = given;
    if (given.length > 3) return { refusal: `${given.length} arguments of a command ${at}` };
    if (typeof site.program !== 'string' || program !== site.program) return { refusal: `the program ${shownAs(program)} ${at} whose label shows ${shownAs(site.program)}` };
    const argv = list ?? [];
    if (!Array.isArray(argv) || !argv.every((w) => typeof w === 'string')) return { refusal: `command words that are not a list of texts ${at}` };
    if (argv.length < words.length || (!site.open && argv.length !== words.length)) return { refusal: `${argv.length} command words ${at} whose label shows ${words.length}${site.open ? ' and more' : ''}` };
    const read: CommandWord[] = [];
    for (let i = 0; i < argv.length; i++) {
      const shown = i < words.length ? words[i] : null;
      if (shown !== null && argv[i] !== shown) return { refusal: `the word ${shownAs(argv[i])} ${at} whose label shows ${shownAs(shown)} there` };
      read.push({ text: argv[i], decided: shown === null });
    }
    const refused = readCommand(site.program, read, folder);
    if (refused?.option) return { refusal: `the word ${shownAs(argv[refused.at])}, decided at run time, that would be read as an option ${at} (${refused.why})` };
    if (refused) return { refusal: `the word ${shownAs(argv[refused.at])}, decided at run time, where its program takes more than plain data ${at} (${refused.why})` };
    if (options === undefined || options === null) return { args: [program, argv] };
    if (typeof options !== 'object' || Array.isArray(options)) return { refusal: `command options that are not an object ${at}` };
    const timeout = (options as any).timeoutMs;
    if (timeout === undefined || timeout === null) return { args: [program, argv] };
    if (typeof timeout !== 'number') return { refusal: `a time limit that is not a number ${at}` };
    // Nothing but the time limit reaches the host: a command's folder, environment or shell are
    // not the script's to choose.
    return { args: [program, argv, { timeoutMs: timeout }] };
  }
  const shape = typeof site.op === 'string' ? READ_ARGUMENTS[site.op] : undefined;
  if (!shape) return { refusal: `the operation ${shownAs(site.op)}, which takes no arguments from a script` };
  if (given.length !== words.length || given.length > shape.types.length) return { refusal: `${given.length} arguments ${at} whose label shows ${words.length}` };
  for (let i = 0; i < given.length; i++) {
    const v = given[i];
    if (words[i] !== null) {
      if (v !== words[i]) return { refusal: `the argument ${shownAs(v)} ${at} whose label shows ${shownAs(words[i])} there` };
    } else if ((v === null || v === undefined) && i >= shape.required) {
      continue;
    } else if (typeof v !== shape.types[i]) {
      return { refusal: `an argument of the wrong shape (${v === null ? 'null' : Array.isArray(v) ? 'a list' : typeof v}) ${at}, which takes a ${shape.types[i]} there` };
    }
    if (String(site.op).startsWith('git-') && typeof v === 'string' && v.startsWith('-')) return { refusal: `the git argument ${shownAs(v)} ${at}, which would be read as an option` };
  }
  return { args: given };
}

// A command word the run decides that names a device, a FIFO or a socket would have its program
// read without end: a word that names anything there must name a regular file or a folder. The
// host holds the words to the same rule; the call fails as the host's refusal fails it.
export function oddDataWord(site: CheckedSite, args: unknown[], cwd: string): string | undefined {
  const argv = Array.isArray(args[1]) ? args[1] : [];
  const words = Array.isArray(site.words) ? site.words : [];
  for (let i = 0; i < argv.length; i++) {
    const text = argv[i];
    if ((i < words.length && words[i] !== null) || typeof text !== 'string' || text === '') continue;
    let st: fs.Stats | undefined;
    try {
      st = fs.statSync(text.startsWith('/') ? text : cwd + '/' + text);
    } catch {
      continue;
    }
    if (!st.isFile() && !st.isDirectory()) return 'WORKFLOW_ARGUMENT_REFUSED: a command word decided at run time names what is not a regular file or a folder';
  }
  return typeof args[0] === 'string' ? listedFileRefusal(args[0], argv, cwd) : undefined;
}

// bubblewrap ends with 128 and the number of the signal that ended its child.
export function exitSignal(code: number | null, signal: NodeJS.Signals | null, confined: boolean): { code: number | null; signal: string | null } {
  if (signal !== null || !confined || code === null || code <= 128) return { code, signal };
  const name = Object.entries(os.constants.signals).find(([, n]) => n === code - 128)?.[0];
  return name ? { code: null, signal: name } : { code, signal };
}

const OUT_OF_MEMORY = /out of memory|Array buffer allocation failed|bad_alloc|Allocation failed|could not allocate memory/i;
// Under the address-space bound the runtime ends with these where a mapping it needs is refused
// (its heap, a buffer's backing store); a script of its own cannot make the runtime fault.
const BOUND_SIGNALS = ['SIGSEGV', 'SIGBUS'];
export const MEMORY_BOUND_TEXT = `The workflow sandbox process ran out of memory: a run may use at most ${ADDRESS_SPACE_LIMIT_MB} MiB of address space, its JavaScript heap at most ${HEAP_LIMIT_MB} MB`;

interface Answer {
  kind: 'response';
  id: string;
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

function errorAnswer(id: string, e: unknown): Answer {
  if (e === null || e === undefined) return { kind: 'response', id, ok: false, error: { name: 'Error', message: 'unknown error' } };
  const err: any = isWorkflowError(e) ? e : new WorkflowError('DriverError', messageOf(e));
  const error: any = { name: err.name, message: err.message, code: err.code };
  if (err.violations !== undefined) error.violations = err.violations;
  if (err.finalText !== undefined) error.finalText = err.finalText;
  return { kind: 'response', id, ok: false, error };
}

// Splits a byte stream into lines without holding more than the cap of one line.
class LineSplitter {
  private parts: Buffer[] = [];
  private size = 0;
  constructor(
    private readonly onLine: (line: string) => void,
    private readonly onOverflow: () => void,
  ) {}
  push(chunk: Buffer): boolean {
    let from = 0;
    for (;;) {
      const nl = chunk.indexOf(0x0a, from);
      if (nl < 0) break;
      const piece = chunk.subarray(from, nl);
      if (this.size + piece.length > MAX_SANDBOX_LINE_BYTES) return this.overflow();
      const line = this.parts.length ? Buffer.concat([...this.parts, piece]) : piece;
      this.parts = [];
      this.size = 0;
      from = nl + 1;
      let text = line.toString('utf8');
      if (text.endsWith('\r')) text = text.slice(0, -1);
      this.onLine(text);
    }
    const rest = chunk.subarray(from);
    if (this.size + rest.length > MAX_SANDBOX_LINE_BYTES) return this.overflow();
    if (rest.length) {
      this.parts.push(Buffer.from(rest));
      this.size += rest.length;
    }
    return true;
  }
  private overflow(): false {
    this.parts = [];
    this.size = 0;
    this.onOverflow();
    return false;
  }
}

export function supervise(engine: RunEngineOps, child: ChildProcess, signal: AbortSignal | undefined, bounds: SiteBounds, confined = false, bounded = false): Promise<Settlement> {
  return new Promise<Settlement>((resolve, reject) => {
    const actorMap = new Map<string, string>();
    const artifactFailures = new Map<string, unknown>();
    let stderrTail = '';
    let finished = false;
    let exited = false;
    // Set once the supervisor has ended the run itself: later stops have nothing to add.
    let decided = false;
    // Set once the child asked for what its script cannot: no later line of it is handled.
    let halted = false;

    const end = () => {
      signal?.removeEventListener('abort', onAbort);
      child.stdout?.removeAllListeners('data');
      child.stdout?.destroy();
      if (!exited && child.exitCode === null && child.signalCode === null) {
        try {
          process.kill(-child.pid!, 'SIGKILL');
        } catch {
          child.kill('SIGKILL');
        }
      }
    };
    // A failure of the worker itself (a journal write that did not go through): the start
    // command ends with it.
    const fatal = (e: unknown) => {
      if (finished) return;
      finished = true;
      end();
      reject(e);
    };
    const guarded = (fn: () => void) => {
      if (finished) return;
      try {
        fn();
      } catch (e) {
        fatal(e);
      }
    };
    const stop = (reason: string, error?: WorkflowError) =>
      guarded(() => {
        if (decided) return;
        decided = true;
        engine.stop(reason, error);
      });
    const interrupt = (message: string) => stop('interrupted', new WorkflowError('Interrupted', message));
    const onAbort = () => stop('user');

    engine.settled.then(
      (settlement) => {
        if (finished) return;
        finished = true;
        end();
        resolve(settlement);
      },
      (e) => fatal(e),
    );

    const answer = (a: Answer) => {
      if (finished) return;
      const stdin = child.stdin;
      if (!stdin || stdin.destroyed || !stdin.writable) return;
      let line: string;
      try {
        line = JSON.stringify(a);
      } catch (e) {
        line = JSON.stringify(errorAnswer(a.id, e));
      }
      stdin.write(line + '\n');
    };
    const settleRequest = (id: string, work: () => Promise<unknown>) => {
      let promise: Promise<unknown>;
      try {
        promise = Promise.resolve(work());
      } catch (e) {
        promise = Promise.reject(e);
      }
      promise.then(
        (value) => answer({ kind: 'response', id, ok: true, value }),
        (e) => {
          if (e !== null && typeof e === 'object' && (e as any).artifactInstance !== undefined) artifactFailures.set(id, e);
          answer(errorAnswer(id, e));
        },
      );
    };

    const handle = (msg: any) => {
      const list = (v: unknown) => (Array.isArray(v) ? v : []);
      const refusal = siteRefusal(bounds, msg);
      if (refusal !== undefined) {
        // Nothing more of this child is read: the run ends here and the child with it.
        decided = true;
        halted = true;
        child.stdout?.removeAllListeners('data');
        engine.fail(new WorkflowError('SiteRefused', 'The workflow sandbox asked for ' + refusal + '; the run was stopped.'));
        return;
      }
      switch (msg.kind) {
        case 'create-actor': {
          let key: string;
          try {
            key = engine.createActor(msg.siteId, msg.name, msg.persona);
          } catch (e) {
            engine.fail(isWorkflowError(e) ? e : new WorkflowError('DriverError', 'createActor failed at site ' + msg.siteId));
            return;
          }
          actorMap.set(msg.localId, key);
          return;
        }
        case 'event':
          if (msg.type === 'report') engine.report(msg.siteId, msg.item, msg.artifactId);
          else if (msg.type === 'declare-artifact') engine.declareArtifact(msg.siteId, msg.op, list(msg.args));
          else if (msg.type === 'phase-entered') engine.enterPhase(msg.name);
          else engine.log(msg.message, Number.isSafeInteger(msg.cut) && msg.cut > 0 ? msg.cut : 0);
          return;
        case 'complete': {
          if (msg.ok) {
            engine.complete(msg.value);
            return;
          }
          const error = msg.error !== null && typeof msg.error === 'object' ? msg.error : {};
          const origin = typeof error.originRequestId === 'string' ? artifactFailures.get(error.originRequestId) : undefined;
          if (origin !== undefined) {
            engine.fail(origin);
            return;
          }
          const message = typeof error.message === 'string' && error.message !== '' ? error.message : 'The workflow script threw an error';
          if (error.name === 'RangeError' && OUT_OF_MEMORY.test(message)) {
            interrupt(MEMORY_BOUND_TEXT + ' (' + message + ').');
            return;
          }
          engine.fail(new WorkflowError('DriverError', message, { cause: error.stack ?? error.name }));
          return;
        }
        case 'request': {
          const id = String(msg.id);
          if (msg.type === 'ask') {
            const key = actorMap.get(msg.actor);
            if (key === undefined) {
              answer(errorAnswer(id, new WorkflowError('UnknownActor', 'Unknown subagent handle: ' + msg.actor)));
              return;
            }
            settleRequest(id, () => engine.ask(msg.siteId, key, msg.instructions ?? ''));
          } else if (msg.type === 'publish-artifact') {
            settleRequest(id, () => engine.publishArtifact(msg.siteId, msg.artifactOp, list(msg.args)));
          } else {
            const args = checkedArguments.get(msg) ?? [];
            const odd = msg.op === 'run' && bounds.cwd !== undefined ? oddDataWord(bounds.sites[msg.siteId], args, bounds.cwd) : undefined;
            settleRequest(id, () => engine.worldRead(msg.siteId, msg.op, args, odd));
          }
          return;
        }
      }
    };

    const splitter = new LineSplitter(
      (line) => {
        if (finished || halted || line.trim() === '') return;
        let msg: any;
        try {
          msg = JSON.parse(line);
        } catch {
          interrupt('The workflow sandbox process emitted a line that is not valid NDJSON: ' + line);
          return;
        }
        if (msg === null || typeof msg !== 'object') return;
        guarded(() => {
          try {
            handle(msg);
          } catch (e) {
            // An engine refusal fails the run; anything else is the worker's own failure.
            if (!isWorkflowError(e)) throw e;
            engine.fail(e);
          }
        });
      },
      () => interrupt(`The workflow sandbox process emitted a line longer than the ${MAX_SANDBOX_LINE_BYTES / (1024 * 1024)} MiB limit (${MAX_SANDBOX_LINE_BYTES} bytes)`),
    );

    child.stdout!.on('data', (chunk: Buffer) => {
      if (!finished && !splitter.push(chunk)) child.stdout?.removeAllListeners('data');
    });
    child.stderr!.setEncoding('utf8');
    child.stderr!.on('data', (text: string) => {
      stderrTail += text;
      if (Buffer.byteLength(stderrTail, 'utf8') > STDERR_TAIL_BYTES) stderrTail = stderrTail.slice(-STDERR_TAIL_BYTES);
    });
    child.stdin!.on('error', () => {});
    child.on('error', (e) => interrupt('Could not start the workflow sandbox process: ' + e.message));
    child.on('exit', () => {
      exited = true;
    });
    child.on('close', (exitCode, exitSig) => {
      exited = true;
      const tail = stderrTail.trim();
      const { code, signal: sig } = exitSignal(exitCode, exitSig, confined);
      const ending = `The workflow sandbox process exited (code=${code}, signal=${sig}) before completing`;
      if (OUT_OF_MEMORY.test(tail)) interrupt(`${MEMORY_BOUND_TEXT}; it ended (code=${code}, signal=${sig}): ${tail.slice(-2000)}`);
      else if (bounded && sig !== null && BOUND_SIGNALS.includes(sig)) interrupt(`${MEMORY_BOUND_TEXT}; it ended (code=${code}, signal=${sig}) when the bound refused it memory${tail !== '' ? ': ' + tail.slice(-2000) : ''}`);
      else interrupt(tail !== '' ? (sig !== null ? `${ending}: ${tail}` : tail) : ending);
    });

    if (signal?.aborted) onAbort();
    else signal?.addEventListener('abort', onAbort, { once: true });
  });
}
