// The adapter through which the run engine reaches the host: actor sessions, asks, submits,
// world reads and artifact publications.
import { createHash } from 'node:crypto';
import { JournalClient } from './journal';
import { callHostAsync, callHostSync, isSiteRefusal, limits, postLine } from './transport';

export const NUDGE_LINE = '必须调用 submit_result 提交结构化结果。';

export interface EngineCallbacks {
  askStats(instance: string, stats: any): void;
  askTurnEnded(instance: string, finalText: string): void;
  askFailed(instance: string, error: any): void;
  askProgress(instance: string, data: any): void;
  askWaiting(instance: string, info: any): void;
  askExecuting(instance: string): void;
  askSubmitAttempted(instance: string, value: any): void;
}

export interface Verdict {
  kind: string;
  violations?: unknown[];
}

interface LiveAsk {
  session: any;
  message: any;
  controller: AbortController;
  verdict?: (v: Verdict) => void;
}

const reject = (): Verdict => ({ kind: 'reject', violations: [] });

// A failure of one ask, in the engine's error form.
export class DriverError extends Error {
  readonly code = 'DriverError';
  constructor(message: string) {
    super(message);
    this.name = 'WorkflowError';
  }
  toJSON() {
    return { name: 'WorkflowError', code: this.code, message: this.message };
  }
}

// The host and the journal name a node instance by the object {siteId, ordinal}; the engine by
// its label (site id, "@", ordinal). The driver converts at the boundary.
export function instanceObject(label: unknown): unknown {
  if (typeof label !== 'string') return label;
  const at = label.lastIndexOf('@');
  const ordinal = Number(label.slice(at + 1));
  if (at <= 0 || !Number.isSafeInteger(ordinal)) return label;
  return { siteId: label.slice(0, at), ordinal };
}

export function labelOf(instance: unknown): any {
  if (instance !== null && typeof instance === 'object') {
    const { siteId, ordinal } = instance as any;
    if (typeof siteId === 'string' && typeof ordinal === 'number') return `${siteId}@${ordinal}`;
  }
  return instance;
}

export function actorSessionId(runId: string, siteId: string, ordinal: number): string {
  return 'wf-' + createHash('sha256').update(`${runId}:${siteId}@${ordinal}`, 'utf8').digest('hex').slice(0, 24);
}

export class WorkerDriver {
  readonly journal: JournalClient;
  private personas = new Map<string, any>();
  private asks = new Map<string, LiveAsk>();

  constructor(
    readonly runId: string,
    private readonly engine: EngineCallbacks,
    makeError: (code: string, message: string) => any = (_c, m) => new DriverError(m),
    hostSync: (op: string, data: unknown) => any = callHostSync,
  ) {
    this.journal = new JournalClient(runId, hostSync);
    this.makeError = makeError;
  }

  private makeError: (code: string, message: string) => any;

  emit(event: any): void {
    postLine({ event: 'workflow', data: event, sequence: this.journal.committedSequence });
  }

  async createActorSession(actor: { siteId: string; ordinal: number }, persona: any): Promise<{ id: string }> {
    const id = actorSessionId(this.runId, actor.siteId, actor.ordinal);
    this.personas.set(id, persona);
    return { id };
  }

  startAsk(session: { id: string }, instance: string, message: any): void {
    this.journal.flush();
    const prev = this.asks.get(instance);
    if (prev) {
      prev.controller.abort();
      // A submit still waiting on the replaced ask would otherwise never hear back.
      const cb = prev.verdict;
      prev.verdict = undefined;
      cb?.(reject());
    }
    const live: LiveAsk = { session, message, controller: new AbortController() };
    this.asks.set(instance, live);
    callHostAsync('ask', { session_id: session.id, instance: instanceObject(instance), message, persona: this.personas.get(session.id) }).then(
      (reply) => {
        if (live.controller.signal.aborted) return;
        if (reply && reply.stats !== undefined) this.engine.askStats(instance, reply.stats);
        this.engine.askTurnEnded(instance, reply && typeof reply.final_text === 'string' ? reply.final_text : '');
      },
      (err) => {
        if (live.controller.signal.aborted) return;
        this.engine.askFailed(instance, isSiteRefusal(err) ? err : this.makeError('DriverError', err instanceof Error ? err.message : String(err)));
      },
    );
  }

  submit(wire: unknown, value: any): Promise<Verdict> {
    const instance = labelOf(wire);
    const live = this.asks.get(instance);
    if (!live || !live.message || !live.message.typed) return Promise.resolve(reject());
    return new Promise((resolve) => {
      live.verdict = resolve;
      this.engine.askSubmitAttempted(instance, value);
    });
  }

  respondToSubmit(instance: string, verdict: Verdict): void {
    const live = this.asks.get(instance);
    if (verdict.kind === 'nudge' && live) {
      const message = { ...live.message, instructions: `${live.message.instructions}\n${NUDGE_LINE}` };
      this.startAsk(live.session, instance, message);
      return;
    }
    const cb = live?.verdict;
    if (live) live.verdict = undefined;
    cb?.(verdict);
  }

  cancelAsk(instance: string): void {
    const live = this.asks.get(instance);
    if (live) {
      live.controller.abort();
      const cb = live.verdict;
      live.verdict = undefined;
      cb?.(reject());
    }
    postLine({ event: 'cancel-ask', data: { instance: instanceObject(instance) } });
  }

  stats(data: any): void {
    this.engine.askStats(labelOf(data?.instance), data);
  }

  progress(data: any): void {
    this.engine.askProgress(labelOf(data?.instance), data);
  }

  waiting(instance: unknown, info: any): void {
    this.engine.askWaiting(labelOf(instance), info);
  }

  executing(instance: unknown): void {
    this.engine.askExecuting(labelOf(instance));
  }

  executeWorldRead(op: string, args: unknown, instance: string): Promise<any> {
    const event = { type: 'world-progress', instance: instanceObject(instance), operation: op };
    const request = () => callHostAsync('world', { op, args, instance: instanceObject(instance) });
    if (op === 'run') {
      this.journal.appendEvent(this.runId, event);
      this.emit(event);
      return request();
    }
    // A read's start commits with its outcome; one that is not answered soon is shown anyway.
    this.journal.appendEventLater(this.runId, event, () => this.emit(event));
    const show = setTimeout(() => {
      try {
        this.journal.flush();
      } catch {
        // The changes stay pending: the next commit sends them again and reports the failure.
      }
    }, limits.pendingReadMs);
    show.unref();
    return request().finally(() => clearTimeout(show));
  }

  executeArtifactPublish(request: any): Promise<any> {
    this.journal.flush();
    return callHostAsync('artifact', request);
  }

  dispose(): void {
    for (const live of this.asks.values()) live.controller.abort();
  }
}
