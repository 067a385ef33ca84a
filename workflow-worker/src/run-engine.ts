// The run engine: every facade call of the script becomes an instance that is either answered
// from the journal (a resumed run replays what it recorded) or carried out through the driver.
import type { WorkerDriver } from './driver';
import { instanceObject, labelOf } from './driver';
import type { JournalClient } from './journal';
import { MAX_LOG_MESSAGE_CHARS } from './engine-ops';
import type { AskSpec, MakeRunEngine, RunCaps, RunEngineOps, RunEngineOptions, Settlement, Violation } from './engine-ops';
import { WorkflowError, asWorkflowError } from './workflow-error';
import { ArtifactBook } from './artifacts';
import { hashInput, tryHashInput } from './input-hash';
import { isSiteRefusal } from './transport';

export const MAX_REPAIRS = 3;
export const MAX_NUDGES = 1;
const INSTRUCTIONS_HEAD = 240;
const STORED_INPUT_BYTES = 4096;
const WORLD_ERROR_CHARS = 4000;
// log() is a diagnostic aid, not a channel: one message is cut past its cap, and a run that
// logs more than the budget ends, so that a loop cannot grow the journal without end.
export { MAX_LOG_MESSAGE_CHARS };
// Every subagent is a model session of its own and a row of the run's view.
export const MAX_ACTORS_PER_RUN = 500;
export const MAX_LOG_MESSAGES = 2000;
export const MAX_LOG_BYTES = 1024 * 1024;
// Each phase marker is an event of the journal as a log message is, and is bounded the same way.
export const MAX_PHASE_MARKERS = 2000;

export const instanceLabel = (siteId: string, ordinal: number) => `${siteId}@${ordinal}`;

function parseLabel(label: unknown): { siteId: string; ordinal: number } | undefined {
  if (typeof label !== 'string') return undefined;
  const at = label.lastIndexOf('@');
  const ordinal = Number(label.slice(at + 1));
  return at > 0 && Number.isInteger(ordinal) ? { siteId: label.slice(0, at), ordinal } : undefined;
}

const CONTENT_KINDS = new Set(['file', 'markdown']);
const isPlainObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const utf8Bytes = (s: string) => Buffer.byteLength(s, 'utf8');

// Recorded outcomes are released in the order in which they first happened, so a resumed
// script sees its awaited results arrive as before.
export class ReplaySettleOrder {
  private order: string[];
  private position = new Map<string, number>();
  private parked = new Map<string, () => void>();
  private cursor = 0;
  private open = false;
  private queued: (() => void)[] = [];

  constructor(nodes: any[], events: any[]) {
    const wanted = new Set<string>();
    for (const n of nodes) {
      if (n.status !== 'completed' && n.status !== 'failed') continue;
      if (n.kind === 'report') continue;
      if (n.kind === 'artifact' && n.status === 'completed' && !CONTENT_KINDS.has(n.result?.kind)) continue;
      wanted.add(instanceLabel(n.siteId, n.ordinal));
    }
    this.order = [];
    for (const e of events) {
      const t = e.event?.type;
      if (t !== 'node-settled' && t !== 'artifact-published' && t !== 'artifact-failed') continue;
      const inst = labelOf(e.event.instance);
      if (typeof inst === 'string' && wanted.has(inst) && !this.position.has(inst)) {
        this.position.set(inst, this.order.length);
        this.order.push(inst);
      }
    }
  }

  hold(instance: string, release: () => void): void {
    const at = this.position.get(instance);
    if (this.open || at === undefined || at < this.cursor) return release();
    this.parked.set(instance, release);
    let moved = false;
    while (this.cursor < this.order.length && this.parked.has(this.order[this.cursor])) {
      const key = this.order[this.cursor++];
      this.queued.push(this.parked.get(key)!);
      this.parked.delete(key);
      moved = true;
    }
    if (moved && this.queued.length) this.schedule();
  }

  private scheduled = false;
  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    queueMicrotask(() => {
      this.scheduled = false;
      const run = this.queued;
      this.queued = [];
      for (const r of run) r();
    });
  }

  // The run settled: nothing waits for order any more.
  openAll(): void {
    if (this.open) return;
    this.open = true;
    const rest: (() => void)[] = [...this.queued];
    this.queued = [];
    for (; this.cursor < this.order.length; this.cursor++) {
      const r = this.parked.get(this.order[this.cursor]);
      if (r) {
        rest.push(r);
        this.parked.delete(this.order[this.cursor]);
      }
    }
    rest.push(...this.parked.values());
    this.parked.clear();
    for (const r of rest) r();
  }
}

interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  // The script may never await a call; its rejection must not end the worker.
  promise.catch(() => {});
  return { promise, resolve, reject };
}

interface ActorState {
  ref: { siteId: string; ordinal: number };
  id: string;
  persona: any;
  name?: string;
  recordedCount: number;
  nextAdmitSeq: number;
  pendingRecorded: Map<number, { run: () => void; done: Deferred<unknown> }>;
  pendingLive: { run: (actorSeq: number) => void; done: Deferred<unknown> }[];
  liveQueue: LiveNode[];
  current?: LiveNode;
  session?: { id: string };
  sessionPromise?: Promise<{ id: string }>;
}

interface LiveNode {
  instance: string;
  siteId: string;
  ordinal: number;
  actor: ActorState;
  actorSeq: number;
  instructions: string;
  hash: string;
  spec: AskSpec;
  done: Deferred<unknown>;
  repairsRemaining: number;
  nudgesRemaining: number;
  settled: boolean;
  dispatched: boolean;
  instructionsHead?: string;
  importCacheDisabled: boolean;
  lastStats?: any;
}

export class AskScheduler {
  actors = new Map<string, ActorState>();
  actorOrder: ActorState[] = [];
  liveNodes = new Map<string, LiveNode>();
  priorTranscriptAsks = new Set<string>();
  activeAsks = 0;
}

const clip = (s: string, n: number) => (s.length > n ? s.slice(0, n) + '…' : s);

export class RunEngine implements RunEngineOps {
  readonly runId: string;
  readonly driver: WorkerDriver;
  readonly completionPolicy: string;
  readonly journal: JournalClient;
  readonly caps: RunCaps;
  readonly askSpecs: Record<string, AskSpec>;
  readonly validate: (schema: unknown, value: unknown) => Violation[];
  readonly scheduler = new AskScheduler();
  readonly ordinals = new Map<string, number>();
  readonly phaseOrdinals = new Map<string, number>();
  currentPhase: string | undefined;
  readonly instancePhases = new Map<string, string>();
  readonly actorNames = new Map<string, { count: number; first: ActorState }>();
  replaySettleOrder: ReplaySettleOrder;
  reportCount = 0;
  readonly artifacts: ArtifactBook;
  spentTokens = 0;
  runSettled = false;
  runFailure: WorkflowError | undefined;
  readonly settled: Promise<Settlement>;
  private settle!: (s: Settlement) => void;
  private readonly maxConcurrency: number;
  // Ask nodes of the journal by actor key, counted once at resume.
  private readonly recordedAsks = new Map<string, number>();
  // The log messages the journal holds from earlier attempts: a resumed script says them again
  // first, and they are not recorded twice.
  private logsToSkip = 0;
  private logCount = 0;
  private logBytes = 0;
  // The same for phase markers: a resumed script enters its phases again, recorded once.
  private phasesToSkip = 0;
  private phaseCount = 0;
  // Whether a step was recorded since the last phase marker.
  private stepSinceMarker = false;

  constructor(o: RunEngineOptions) {
    this.runId = o.runId;
    this.driver = o.driver;
    this.journal = o.driver.journal;
    this.completionPolicy = o.completionPolicy === 'require_primary_artifact' ? o.completionPolicy : 'result_only';
    this.caps = o.caps;
    const mc = Number(o.caps?.maxConcurrency);
    // A cap below one would never dispatch an ask, so the run would hang.
    this.maxConcurrency = Number.isFinite(mc) && mc >= 1 ? Math.floor(mc) : 4;
    this.askSpecs = o.askSpecs ?? {};
    this.validate = o.validate;
    this.settled = new Promise((resolve) => (this.settle = resolve));
    this.artifacts = new ArtifactBook(this);
    const run = this.journal.getRun(this.runId);
    if (!run) {
      this.replaySettleOrder = new ReplaySettleOrder([], []);
      const record: any = { runId: this.runId, caps: this.caps, spentTokens: 0, status: 'running' };
      for (const k of ['scriptText', 'args', 'name', 'scriptHash', 'parentSessionId', 'cwd'] as const) if (o[k] !== undefined) record[k] = o[k];
      this.journal.createRun(record);
    } else {
      if (typeof run.scriptHash === 'string' && typeof o.scriptHash === 'string' && run.scriptHash !== o.scriptHash)
        throw new WorkflowError(
          'ScriptHashMismatch',
          `Cannot resume run ${this.runId}: its script changed (recorded hash ${run.scriptHash}, got ${o.scriptHash}). Resume needs the byte-identical script; to run a revised script, start a new run with resume_from instead.`,
          { mismatch: { expected: run.scriptHash, got: o.scriptHash } },
        );
      const nodes = this.journal.listNodes(this.runId);
      const events = this.journal.listEvents(this.runId);
      this.replaySettleOrder = new ReplaySettleOrder(nodes, events);
      // The recorded markers counted as the live run counted them.
      const entered = new Set<string>();
      let counted = 0;
      let step = false;
      for (const ev of events) {
        const e = ev?.event ?? ev;
        if (typeof e?.type === 'string' && e.type.startsWith('node-')) step = true;
        if (e?.type === 'phase-entered') {
          this.phasesToSkip++;
          if (!entered.has(e.name) || !step) counted++;
          entered.add(e.name);
          step = false;
        }
        if (e?.type !== 'log') continue;
        this.logsToSkip++;
        this.logBytes += typeof e.message === 'string' ? utf8Bytes(e.message) : 0;
      }
      this.logCount = this.logsToSkip;
      this.phaseCount = counted;
      this.reportCount = nodes.filter((n) => n.kind === 'report').length;
      for (const n of nodes) {
        if (n.kind !== 'ask') continue;
        const key = instanceLabel(n.actorSiteId, n.actorOrdinal);
        this.recordedAsks.set(key, (this.recordedAsks.get(key) ?? 0) + 1);
      }
      this.artifacts.rebuild(nodes);
      this.spentTokens = typeof run.spentTokens === 'number' ? run.spentTokens : 0;
      this.journal.updateRunStatus(this.runId, 'running');
    }
    this.record({ type: 'run-started', runId: this.runId, caps: this.caps });
    if (this.spentTokens > 0) this.record({ type: 'usage-updated', spentTokens: this.spentTokens });
  }

  // --- shared by the engine and the artifact book

  takeOrdinal(siteId: string): { ordinal: number; label: string } {
    const ordinal = (this.ordinals.get(siteId) ?? 0) + 1;
    this.ordinals.set(siteId, ordinal);
    const label = instanceLabel(siteId, ordinal);
    if (this.currentPhase !== undefined) this.instancePhases.set(label, this.currentPhase);
    return { ordinal, label };
  }

  // `later`: the event commits with the next commit and is shown after it (Journal.appendEventLater).
  record(event: any, later = false): void {
    if (typeof event.type === 'string' && event.type.startsWith('node-')) this.stepSinceMarker = true;
    const phase = (label: unknown) => (typeof label === 'string' ? this.instancePhases.get(label) : undefined);
    const set = (k: string, v: string | undefined) => {
      if (v !== undefined) event[k] = v;
    };
    if (event.type === 'actor-created') set('phaseName', phase(event.actor));
    else if (event.type === 'node-queued') set('phaseName', phase(event.instance));
    else if (event.type === 'node-dispatched' && event.kind === 'ask') {
      set('phaseName', phase(event.instance));
      set('actorPhaseName', phase(event.actor));
    } else if (event.type === 'node-settled' && event.cached) set('phaseName', phase(event.instance));
    if (typeof event.instance === 'string') event.instance = instanceObject(event.instance);
    if (typeof event.actor === 'string') event.actor = instanceObject(event.actor);
    // The host's copy holds what JSON carries; the local one must hold the same.
    for (const k of Object.keys(event)) if (event[k] === undefined) delete event[k];
    if (later) {
      this.journal.appendEventLater(this.runId, event, () => this.driver.emit(event));
      return;
    }
    this.journal.appendEvent(this.runId, event);
    this.driver.emit(event);
  }

  runError(): WorkflowError {
    return this.runFailure ?? new WorkflowError('Cancelled', 'Run already settled.');
  }

  // The common replay check: a recorded instance must have been called with the same input.
  replayMismatch(label: string, recorded: any, hash: string): WorkflowError | undefined {
    if (recorded.inputHash === hash) return undefined;
    const e = new WorkflowError(
      'InputHashMismatch',
      `Replay hit at ${label} but inputHash differs (expected ${recorded.inputHash}, got ${hash}): the script is not deterministic, so the journal cannot be replayed.`,
      { mismatch: { expected: recorded.inputHash, got: hash } },
    );
    this.failRun(e);
    return e;
  }

  // A recorded ask must go to the actor it went to before.
  private actorMismatch(label: string, recorded: any, actor: ActorState): WorkflowError | undefined {
    if (recorded.actorSiteId === actor.ref.siteId && recorded.actorOrdinal === actor.ref.ordinal) return undefined;
    const was = instanceLabel(recorded.actorSiteId, recorded.actorOrdinal);
    const e = new WorkflowError(
      'InputHashMismatch',
      `Replay hit at ${label} but the ask went to another actor (expected ${was}, got ${actor.id}): the script is not deterministic, so the journal cannot be replayed.`,
      { mismatch: { expected: was, got: actor.id } },
    );
    this.failRun(e);
    return e;
  }

  // --- operations of the sandbox supervisor

  createActor(siteId: string, name: unknown, persona: unknown): string {
    if (this.runSettled) throw this.runFailure ?? new WorkflowError('Cancelled', 'Run already settled; createActor is no longer accepted.');
    if (this.scheduler.actorOrder.length >= MAX_ACTORS_PER_RUN)
      throw new WorkflowError(
        'ActorCapExceeded',
        `Cannot create another subagent: a run has at most ${MAX_ACTORS_PER_RUN} subagents. Reuse a subagent for several asks instead of making one per item.`,
      );
    const { ordinal, label } = this.takeOrdinal(siteId);
    const p: any = typeof persona === 'string' ? { system: persona } : isPlainObject(persona) ? { ...persona } : {};
    let actorName = typeof name === 'string' && name !== '' ? name : undefined;
    if (p.name === undefined && actorName !== undefined) p.name = actorName;
    const prior = actorName !== undefined ? this.actorNames.get(actorName) : undefined;
    if (actorName !== undefined && prior) {
      let n = prior.count + 1;
      while (this.actorNames.has(`${actorName} (${n})`)) n++;
      prior.count = n;
      if (prior.first.persona.cacheable !== false) {
        prior.first.persona.cacheable = false;
        const rec = this.journal.getActor(this.runId, prior.first.ref.siteId, prior.first.ref.ordinal);
        if (rec) this.journal.putActor({ ...rec, persona: prior.first.persona });
      }
      actorName = `${actorName} (${n})`;
      p.name = actorName;
      p.cacheable = false;
    }
    const actor: ActorState = {
      ref: { siteId, ordinal },
      id: label,
      persona: p,
      name: actorName,
      recordedCount: this.recordedAsks.get(label) ?? 0,
      nextAdmitSeq: 0,
      pendingRecorded: new Map(),
      pendingLive: [],
      liveQueue: [],
    };
    if (actorName !== undefined) {
      if (!this.actorNames.has(actorName)) this.actorNames.set(actorName, { count: 1, first: actor });
    }
    this.scheduler.actors.set(label, actor);
    this.scheduler.actorOrder.push(actor);
    const existing = this.journal.getActor(this.runId, siteId, ordinal);
    const rec: any = { runId: this.runId, siteId, ordinal, name: actorName, persona: p };
    if (existing?.sessionId !== undefined) rec.sessionId = existing.sessionId;
    this.journal.putActor(rec);
    this.record({ type: 'actor-created', actor: label, name: actorName, persona: p });
    return label;
  }

  ask(siteId: string, actorKey: string, instructions: unknown): Promise<unknown> {
    if (this.runSettled) return Promise.reject(this.runError());
    const actor = this.scheduler.actors.get(actorKey);
    if (!actor) return this.failed(new WorkflowError('UnknownActor', `Unknown subagent handle: ${actorKey}.`));
    const spec = Object.prototype.hasOwnProperty.call(this.askSpecs, siteId) ? this.askSpecs[siteId] : undefined;
    if (!spec) return this.failed(new WorkflowError('MissingAskSpec', `Ask site ${siteId} has no spec: askSpecs is incomplete (compile output mismatch).`));
    const { ordinal, label } = this.takeOrdinal(siteId);
    // The facade types instructions as text; anything else fails this ask only.
    if (typeof instructions !== 'string')
      return Promise.reject(new WorkflowError('DriverError', `ask() instructions must be a string (at ${label}).`));
    const hash = hashInput(instructions);
    const done = deferred<unknown>();
    const recorded = this.journal.getNode(this.runId, siteId, ordinal);
    const base = { siteId, ordinal, instance: label, actor, instructions, hash, spec, done };
    if (recorded) {
      const mismatch = this.replayMismatch(label, recorded, hash) ?? this.actorMismatch(label, recorded, actor);
      if (mismatch) return Promise.reject(mismatch);
      const run =
        recorded.status === 'running'
          ? () => {
              this.scheduler.priorTranscriptAsks.add(label);
              this.admitLive({ ...base, actorSeq: recorded.actorSeq, importCacheDisabled: recorded.importCacheDisabled === true });
            }
          : () => this.answerRecorded(label, recorded, done);
      const seq = recorded.actorSeq;
      // A position already met again cannot be waited for: it would never come.
      if (!Number.isInteger(seq) || seq < actor.nextAdmitSeq || actor.pendingRecorded.has(seq)) run();
      else actor.pendingRecorded.set(seq, { run, done });
      this.admit(actor);
      this.pump(actor);
    } else {
      actor.pendingLive.push({ run: (actorSeq) => this.admitLive({ ...base, actorSeq, importCacheDisabled: actor.persona.cacheable === false }), done });
      this.admit(actor);
      this.pump(actor);
      this.pumpAll();
    }
    return done.promise;
  }

  worldRead(siteId: string, op: string, args: unknown[], refused?: string): Promise<unknown> {
    if (this.runSettled) return Promise.reject(this.runError());
    const list = Array.isArray(args) ? args : [];
    const { ordinal, label } = this.takeOrdinal(siteId);
    const hash = tryHashInput({ op, args: list });
    if (hash === undefined) return Promise.reject(new WorkflowError('DriverError', `${op}: arguments cannot be serialized to JSON (at ${label}).`));
    const recorded = this.journal.getNode(this.runId, siteId, ordinal);
    if (recorded && recorded.status !== 'running') {
      const mismatch = this.replayMismatch(label, recorded, hash);
      if (mismatch) return Promise.reject(mismatch);
      const done = deferred<unknown>();
      this.answerRecorded(label, recorded, done);
      return done.promise;
    }
    if (recorded) {
      const mismatch = this.replayMismatch(label, recorded, hash);
      if (mismatch) return Promise.reject(mismatch);
    }
    const kind = op === 'run' ? 'world-run' : 'world-read';
    const node: any = { runId: this.runId, siteId, ordinal, kind, inputHash: hash, input: storedInput(op, list), status: 'running' };
    this.journal.putNode(node);
    // A read changes nothing outside, so its start need not be durable before it is served: it
    // commits with its outcome, one commit per read, unless something commits first. A command
    // is recorded as started before it runs.
    const later = kind === 'world-read';
    this.record({ type: 'node-queued', instance: label, kind }, later);
    this.record({ type: 'node-dispatched', instance: label }, later);
    let call: Promise<unknown>;
    try {
      call = refused !== undefined ? Promise.reject(new WorkflowError('DriverError', refused)) : this.driver.executeWorldRead(op, list, label);
    } catch (e) {
      call = Promise.reject(e);
    }
    return call.then(
      (result) => {
        if (this.runSettled) throw this.runError();
        this.journal.putNode({ ...node, status: 'completed', result });
        this.record({ type: 'node-settled', instance: label, outcome: 'ok' });
        return result;
      },
      (err) => {
        if (this.runSettled) throw this.runError();
        if (isSiteRefusal(err)) {
          this.failRun(err);
          throw this.runError();
        }
        const e =
          err instanceof WorkflowError
            ? err
            : new WorkflowError('DriverError', `工作流操作 ${op} 失败：${(err instanceof Error ? err.message : String(err)).slice(0, WORLD_ERROR_CHARS)}`, { cause: err });
        this.journal.putNode({ ...node, status: 'failed', error: e.toJSON() });
        this.record({ type: 'node-settled', instance: label, outcome: 'failed', error: e.toJSON() });
        throw e;
      },
    );
  }

  log(message: string, cut = 0): void {
    if (this.runSettled) return;
    if (this.logsToSkip > 0) {
      this.logsToSkip--;
      return;
    }
    let text = typeof message === 'string' ? message : String(message);
    if (text.length > MAX_LOG_MESSAGE_CHARS) {
      cut += text.length - MAX_LOG_MESSAGE_CHARS;
      text = text.slice(0, MAX_LOG_MESSAGE_CHARS);
    }
    if (cut > 0) text = `${text}… [log message cut: ${cut} more characters]`;
    const bytes = utf8Bytes(text);
    if (this.logCount + 1 > MAX_LOG_MESSAGES || this.logBytes + bytes > MAX_LOG_BYTES) {
      this.failRun(
        new WorkflowError(
          'LogBudgetExceeded',
          `log() was called past its budget of ${MAX_LOG_MESSAGES} messages and ${MAX_LOG_BYTES} bytes per run: log a summary instead of every item, and report() or return what the user should see.`,
        ),
      );
      return;
    }
    this.logCount++;
    this.logBytes += bytes;
    this.record({ type: 'log', message: text });
  }

  enterPhase(name: string): void {
    if (this.runSettled || typeof name !== 'string') return;
    const n = name.trim();
    // A marker of the phase already in force (one in a loop body, drawn as the loop's edge)
    // changes nothing, and so is neither recorded nor counted.
    if (!n || n === this.currentPhase) return;
    const ordinal = (this.phaseOrdinals.get(n) ?? 0) + 1;
    this.phaseOrdinals.set(n, ordinal);
    this.currentPhase = n;
    // A phase entered again after a step of its own (the stages of a loop body, round after
    // round) grows the journal no faster than its steps do, and so is not counted; markers with
    // no step between them are.
    const counted = ordinal === 1 || !this.stepSinceMarker;
    this.stepSinceMarker = false;
    if (this.phasesToSkip > 0) {
      this.phasesToSkip--;
      return;
    }
    if (!counted) {
      this.record({ type: 'phase-entered', name: n, ordinal });
      return;
    }
    if (this.phaseCount + 1 > MAX_PHASE_MARKERS) {
      this.failRun(
        new WorkflowError(
          'PhaseBudgetExceeded',
          `phase() was called past its budget of ${MAX_PHASE_MARKERS} markers per run: a marker names a stage of the script, so mark each stage once rather than every item of a loop.`,
        ),
      );
      return;
    }
    this.phaseCount++;
    this.record({ type: 'phase-entered', name: n, ordinal });
  }

  report(siteId: string, item: unknown, artifactId?: string): void {
    this.artifacts.report(siteId, item, artifactId);
  }

  declareArtifact(siteId: string, op: string, args: unknown[]): void {
    this.artifacts.declare(siteId, op, Array.isArray(args) ? args : []);
  }

  publishArtifact(siteId: string, op: string, args: unknown[]): Promise<{ id: string; version: number }> {
    return this.artifacts.publish(siteId, op, Array.isArray(args) ? args : []);
  }

  complete(value: unknown): void {
    if (this.runSettled) return;
    if (this.completionPolicy === 'require_primary_artifact' && this.artifacts.primaryId() === undefined) {
      this.failRun(new WorkflowError('MissingPrimaryArtifact', 'Workflow completed without a primary artifact.'), { result: value });
      return;
    }
    this.markSettled();
    this.abandon(new WorkflowError('Cancelled', 'Run completed; in-flight subagent tasks were abandoned.'), true);
    this.journal.updateRunStatus(this.runId, 'completed', { result: value });
    this.record({ type: 'run-settled', status: 'completed' });
    this.finishRun({ status: 'completed', artifact: value });
  }

  fail(error: unknown): void {
    this.failRun(asWorkflowError(error));
  }

  stop(reason: string, error?: unknown): void {
    if (this.runSettled) return;
    this.markSettled();
    const e = error === undefined ? undefined : asWorkflowError(error);
    this.abandon(new WorkflowError('Cancelled', 'Run stopped.'), true);
    this.journal.updateRunStatus(this.runId, 'stopped', e ? { stopReason: reason, failure: e.toJSON() } : { stopReason: reason });
    this.record({ type: 'run-settled', status: 'stopped', stopReason: reason, error: e?.toJSON() });
    this.finishRun(e ? { status: 'stopped', reason, error: e.toJSON() } : { status: 'stopped', reason });
  }

  // Every failure that ends the run comes through here; the first settlement wins.
  failRun(error: WorkflowError, extra: { result?: unknown } = {}): void {
    if (this.runSettled) return;
    this.markSettled();
    this.runFailure = error;
    this.abandon(error, false);
    const options: any = { failure: error.toJSON() };
    if ('result' in extra) options.result = extra.result;
    this.journal.updateRunStatus(this.runId, 'errored', options);
    this.record({ type: 'run-settled', status: 'errored', error: error.toJSON() });
    this.finishRun({ status: 'errored', error: error.toJSON() });
  }

  private failed(e: WorkflowError): Promise<never> {
    this.failRun(e);
    return Promise.reject(e);
  }

  private markSettled(): void {
    this.runSettled = true;
    this.replaySettleOrder.openAll();
  }

  private finishRun(s: Settlement): void {
    this.driver.dispose();
    this.settle(s);
  }

  private abandon(error: WorkflowError, recordIt: boolean): void {
    const live = [...this.scheduler.liveNodes.values()];
    for (const n of live) {
      if (n.settled) continue;
      n.settled = true;
      if (n.dispatched) this.driver.cancelAsk(n.instance);
      if (recordIt) this.record({ type: 'node-settled', instance: n.instance, outcome: 'cancelled' });
      n.done.reject(error);
    }
    this.scheduler.liveNodes.clear();
    for (const a of this.scheduler.actorOrder) {
      a.current = undefined;
      a.liveQueue = [];
      // Asks still waiting for admission end with the run too.
      for (const p of [...a.pendingRecorded.values(), ...a.pendingLive]) p.done.reject(error);
      a.pendingRecorded.clear();
      a.pendingLive = [];
    }
    this.scheduler.activeAsks = 0;
  }

  // --- asks

  private answerRecorded(label: string, recorded: any, done: Deferred<unknown>): void {
    this.replaySettleOrder.hold(label, () => {
      if (recorded.status === 'completed') {
        if (!this.runSettled) this.record({ type: 'node-settled', instance: label, outcome: 'ok', cached: true });
        done.resolve(recorded.result);
      } else {
        if (!this.runSettled) this.record({ type: 'node-settled', instance: label, outcome: 'failed', cached: true, error: recorded.error });
        done.reject(WorkflowError.fromJSON(recorded.error));
      }
    });
  }

  private admit(actor: ActorState): void {
    for (;;) {
      const recorded = actor.pendingRecorded.get(actor.nextAdmitSeq);
      if (recorded) {
        actor.pendingRecorded.delete(actor.nextAdmitSeq);
        actor.nextAdmitSeq++;
        recorded.run();
      } else if (actor.nextAdmitSeq >= actor.recordedCount && actor.pendingLive.length) {
        actor.pendingLive.shift()!.run(actor.nextAdmitSeq++);
      } else return;
    }
  }

  private admitLive(n: Omit<LiveNode, 'repairsRemaining' | 'nudgesRemaining' | 'settled' | 'dispatched' | 'instructionsHead'>): void {
    if (this.runSettled) {
      n.done.reject(this.runError());
      return;
    }
    const head = n.instructions.trim().slice(0, INSTRUCTIONS_HEAD);
    const node: LiveNode = { ...n, repairsRemaining: MAX_REPAIRS, nudgesRemaining: MAX_NUDGES, settled: false, dispatched: false, instructionsHead: head || undefined };
    this.journal.putNode(this.askRecord(node, { status: 'running' }));
    node.actor.liveQueue.push(node);
    this.scheduler.liveNodes.set(node.instance, node);
    this.record({ type: 'node-queued', instance: node.instance, kind: 'ask', actor: node.actor.id, actorSeq: node.actorSeq, instructionsHead: node.instructionsHead });
  }

  private askRecord(n: LiveNode, extra: any): any {
    const r: any = {
      runId: this.runId,
      siteId: n.siteId,
      ordinal: n.ordinal,
      kind: 'ask',
      actorSiteId: n.actor.ref.siteId,
      actorOrdinal: n.actor.ref.ordinal,
      actorSeq: n.actorSeq,
      inputHash: n.hash,
    };
    if (n.importCacheDisabled) r.importCacheDisabled = true;
    if (n.lastStats !== undefined) r.stats = this.storedStats(n.instance, n.lastStats);
    return { ...r, ...extra };
  }

  private storedStats(label: string, stats: any): any {
    if (!this.scheduler.priorTranscriptAsks.has(label) || !isPlainObject(stats)) return stats;
    const { worldToolCalls: _dropped, ...rest } = stats;
    return rest;
  }

  private pump(actor: ActorState): void {
    if (this.runSettled || actor.current || !actor.liveQueue.length || this.scheduler.activeAsks >= this.maxConcurrency) return;
    const node = actor.liveQueue.shift()!;
    actor.current = node;
    this.scheduler.activeAsks++;
    this.dispatch(node).catch((e) => this.internalFailure(node, e));
  }

  private pumpAll(): void {
    for (const a of this.scheduler.actorOrder) this.pump(a);
  }

  private session(actor: ActorState): Promise<{ id: string }> {
    if (!actor.sessionPromise) {
      actor.sessionPromise = this.driver.createActorSession(actor.ref, actor.persona).then((s) => {
        actor.session = s;
        const rec = this.journal.getActor(this.runId, actor.ref.siteId, actor.ref.ordinal);
        if (rec) this.journal.putActor({ ...rec, sessionId: s.id });
        return s;
      });
      // Another ask of this actor may retry after a failure.
      actor.sessionPromise.catch(() => (actor.sessionPromise = undefined));
    }
    return actor.sessionPromise;
  }

  private async dispatch(node: LiveNode): Promise<void> {
    let session: { id: string };
    try {
      session = await this.session(node.actor);
    } catch (e) {
      if (this.runSettled || node.settled) return;
      const text = (e instanceof Error ? e.message : String(e)).trim() || 'unknown error';
      this.settleFailure(node, new WorkflowError('DriverError', 'Failed to create the subagent session: ' + clip(text, 300)));
      return;
    }
    if (this.runSettled || node.settled) return;
    this.record({ type: 'node-dispatched', instance: node.instance, kind: 'ask', actor: node.actor.id, actorName: node.actor.name, instructionsHead: node.instructionsHead });
    node.dispatched = true;
    this.driver.startAsk(session, node.instance, { instructions: node.instructions, typed: node.spec.typed, schema: node.spec.schema });
  }

  // A journal or driver fault on an asynchronous path: the ask fails, and when even that cannot
  // be written the run ends with the fault.
  private internalFailure(node: LiveNode, e: unknown): void {
    const err = asWorkflowError(e);
    try {
      if (!node.settled && !this.runSettled) this.settleFailure(node, err);
    } catch (again) {
      this.emergencySettle(asWorkflowError(again));
    }
  }

  private emergencySettle(err: WorkflowError): void {
    if (this.runSettled) return;
    this.runSettled = true;
    this.runFailure = err;
    this.replaySettleOrder.openAll();
    try {
      this.abandon(err, false);
    } catch {
      // Nothing more can be written: the settlement below still tells the supervisor.
    }
    try {
      this.driver.dispose();
    } catch {}
    this.settle({ status: 'errored', error: err.toJSON() });
  }

  private settleOk(node: LiveNode, value: unknown): void {
    node.settled = true;
    this.journal.putNode(this.askRecord(node, { status: 'completed', result: value }));
    this.record({ type: 'node-settled', instance: node.instance, outcome: 'ok' });
    this.finishNode(node);
    node.done.resolve(value);
  }

  private settleFailure(node: LiveNode, error: WorkflowError): void {
    node.settled = true;
    this.journal.putNode(this.askRecord(node, { status: 'failed', error: error.toJSON() }));
    this.record({ type: 'node-settled', instance: node.instance, outcome: 'failed', error: error.toJSON() });
    this.finishNode(node);
    node.done.reject(error);
  }

  private finishNode(node: LiveNode): void {
    this.scheduler.liveNodes.delete(node.instance);
    if (node.actor.current === node) {
      node.actor.current = undefined;
      this.scheduler.activeAsks--;
    }
    this.pumpAll();
  }

  private liveNode(instance: string): LiveNode | undefined {
    const n = this.scheduler.liveNodes.get(instance);
    return n && !n.settled ? n : undefined;
  }

  // --- driver callbacks

  askSubmitAttempted(instance: string, value: any): void {
    const node = this.liveNode(instance);
    // A submit for an ask that is over (or untyped) is refused, so the host does not wait on it.
    if (!node || !node.spec.typed) return this.driver.respondToSubmit(instance, { kind: 'reject', violations: [] });
    let candidate = value;
    let violations = this.validate(node.spec.schema, candidate);
    if (violations.length && typeof value === 'string') {
      try {
        const parsed = JSON.parse(value);
        candidate = parsed;
        violations = this.validate(node.spec.schema, parsed);
      } catch {
        // Not JSON: the text's own violations stand.
      }
    }
    if (!violations.length) {
      this.driver.respondToSubmit(instance, { kind: 'accept' });
      this.settleOk(node, candidate);
    } else if (node.repairsRemaining > 0) {
      node.repairsRemaining--;
      this.driver.respondToSubmit(instance, { kind: 'reject', violations });
      this.record({ type: 'node-repairing', instance, attempt: MAX_REPAIRS - node.repairsRemaining, violations });
    } else {
      this.driver.cancelAsk(instance);
      this.settleFailure(
        node,
        new WorkflowError('ValidationFailed', 'submit_result failed schema validation repeatedly and the repair budget is exhausted.', { violations }),
      );
    }
  }

  askTurnEnded(instance: string, finalText: string): void {
    const node = this.liveNode(instance);
    if (!node) return;
    if (!node.spec.typed) return this.settleOk(node, finalText);
    if (node.nudgesRemaining > 0) {
      node.nudgesRemaining--;
      this.driver.respondToSubmit(instance, { kind: 'nudge' });
      this.record({ type: 'node-nudged', instance });
      return;
    }
    this.driver.cancelAsk(instance);
    this.settleFailure(node, new WorkflowError('ResultNotSubmitted', 'The typed ask ended without a submit_result call, so there is no result.', { finalText }));
  }

  askFailed(instance: string, error: any): void {
    if (isSiteRefusal(error)) return this.failRun(error);
    const node = this.liveNode(instance);
    if (node) this.settleFailure(node, asWorkflowError(error));
  }

  askStats(instance: string, stats: any): void {
    const node = this.scheduler.liveNodes.get(instance);
    if (node) node.lastStats = stats;
    else {
      const at = parseLabel(instance);
      const rec = at && this.journal.getNode(this.runId, at.siteId, at.ordinal);
      if (rec) this.journal.putNode({ ...rec, stats: this.storedStats(instance, stats) });
    }
    const tokens = Number(stats?.tokens);
    if (Number.isFinite(tokens) && tokens > 0) this.spentTokens += tokens;
    this.journal.updateRunUsage(this.runId, this.spentTokens);
    if (!this.runSettled) this.record({ type: 'usage-updated', spentTokens: this.spentTokens });
  }

  askProgress(instance: string, data: any): void {
    if (this.runSettled) return;
    this.record({ ...(isPlainObject(data) ? data : {}), type: 'node-progress', instance });
  }

  askWaiting(instance: string, info: any): void {
    if (this.runSettled || !this.liveNode(instance)) return;
    this.record({ ...(isPlainObject(info) ? info : {}), type: 'node-waiting', instance });
  }

  askExecuting(instance: string): void {
    if (this.runSettled || !this.liveNode(instance)) return;
    this.record({ type: 'node-executing', instance });
  }
}

// A world read's input as stored: whole when small, else its first arguments cut short.
function storedInput(op: string, args: unknown[]): any {
  const full = { op, args };
  let text: string | undefined;
  try {
    text = JSON.stringify(full);
  } catch {
    text = undefined;
  }
  if (text !== undefined && utf8Bytes(text) <= STORED_INPUT_BYTES) return full;
  const short = args.slice(0, 8).map((a) => {
    let s: string;
    if (typeof a === 'string') s = a;
    else {
      try {
        s = JSON.stringify(a) ?? String(a);
      } catch {
        s = String(a);
      }
    }
    return clip(s, 400);
  });
  return { op, args: short, truncated: true };
}

export const makeRunEngine: MakeRunEngine = (options) => new RunEngine(options);
