// The run's journal: kept in memory on the worker, every change sent to the host in order
// through blocking calls so that each event is durable before anyone sees it.

const copy = <T>(v: T): T => (v === undefined ? v : structuredClone(v));
const key = (siteId: string, ordinal: number) => `${siteId}@${ordinal}`;

interface RunTables {
  run: any;
  actors: Map<string, any>;
  nodes: Map<string, any>;
  events: any[];
}

export class MemoryJournal {
  private runs = new Map<string, RunTables>();

  private known(runId: string): RunTables {
    const t = this.runs.get(runId);
    if (!t) throw new Error('journal: unknown run ' + runId);
    return t;
  }

  createRun(record: any): void {
    if (this.runs.has(record.runId)) throw new Error('journal: run ' + record.runId + ' already exists');
    this.runs.set(record.runId, { run: copy(record), actors: new Map(), nodes: new Map(), events: [] });
  }

  getRun(runId: string): any {
    return copy(this.runs.get(runId)?.run);
  }

  getActor(runId: string, siteId: string, ordinal: number): any {
    return copy(this.runs.get(runId)?.actors.get(key(siteId, ordinal)));
  }

  getNode(runId: string, siteId: string, ordinal: number): any {
    return copy(this.runs.get(runId)?.nodes.get(key(siteId, ordinal)));
  }

  updateRunStatus(runId: string, status: string, options: any = {}): void {
    const run = this.known(runId).run;
    run.status = status;
    if (status === 'pending' || status === 'running') {
      delete run.failure;
      delete run.result;
      delete run.stopReason;
      delete run.supersededBy;
      return;
    }
    const o = options ?? {};
    if (o.stopReason !== undefined) run.stopReason = copy(o.stopReason);
    else delete run.stopReason;
    if (o.supersededBy !== undefined) run.supersededBy = copy(o.supersededBy);
    else delete run.supersededBy;
    if (o.failure !== undefined) run.failure = copy(o.failure);
    else delete run.failure;
    if ('result' in o) run.result = copy(o.result);
  }

  updateRunUsage(runId: string, spentTokens: number): void {
    this.known(runId).run.spentTokens = spentTokens;
  }

  updateRunCaps(runId: string, caps: any): void {
    this.known(runId).run.caps = copy(caps);
  }

  putActor(record: any): void {
    this.known(record.runId).actors.set(key(record.siteId, record.ordinal), copy(record));
  }

  putNode(record: any): void {
    this.known(record.runId).nodes.set(key(record.siteId, record.ordinal), copy(record));
  }

  listActors(runId: string): any[] {
    return [...(this.runs.get(runId)?.actors.values() ?? [])].map(copy);
  }

  listNodes(runId: string): any[] {
    return [...(this.runs.get(runId)?.nodes.values() ?? [])].map(copy);
  }

  appendEvent(runId: string, event: any, time?: number): any {
    const t = this.known(runId);
    const record = { sequence: t.events.length, event: copy(event), timeCreated: time ?? Date.now() };
    t.events.push(record);
    return copy(record);
  }

  listEvents(runId: string): any[] {
    return (this.runs.get(runId)?.events ?? []).map(copy);
  }

  eventCount(runId: string): number {
    return this.runs.get(runId)?.events.length ?? 0;
  }
}

export type HostCall = (op: string, data: unknown) => any;

export class JournalClient {
  readonly local = new MemoryJournal();
  pending: { method: string; args: unknown[] }[] = [];
  committedSequence: number | undefined;
  // Announcements of events appended with appendEventLater: each is made once the commit that
  // carries its event has returned, in append order.
  private announcements: (() => void)[] = [];
  // Events the host holds for a run whose record never reached it (the host settled it when an
  // earlier worker died first): the run's own events follow them once it is created.
  private carried: any[] = [];

  // Loads the host's copy of the run; nothing is queued for the host while loading.
  constructor(readonly runId: string, private readonly call: HostCall) {
    const snap = call('journal-snapshot', { run_id: runId }) ?? {};
    if (snap.run) {
      this.local.createRun(snap.run);
      for (const a of snap.actors ?? []) this.local.putActor(a);
      for (const n of snap.nodes ?? []) this.local.putNode(n);
      for (const e of snap.events ?? []) this.local.appendEvent(runId, e.event, e.timeCreated);
    } else {
      this.carried = snap.events ?? [];
    }
  }

  private queue(method: string, args: unknown[]): void {
    (this.local as any)[method](...args);
    this.pending.push({ method, args: copy(args) });
  }

  createRun(record: any) {
    this.queue('createRun', [record]);
    for (const e of this.carried) this.local.appendEvent(this.runId, e.event, e.timeCreated);
    this.carried = [];
  }
  updateRunStatus(runId: string, status: string, options?: any) {
    this.queue('updateRunStatus', options === undefined ? [runId, status] : [runId, status, options]);
  }
  updateRunUsage(runId: string, spentTokens: number) { this.queue('updateRunUsage', [runId, spentTokens]); }
  updateRunCaps(runId: string, caps: any) { this.queue('updateRunCaps', [runId, caps]); }
  putActor(record: any) { this.queue('putActor', [record]); }
  putNode(record: any) { this.queue('putNode', [record]); }

  getRun(runId: string) { return this.local.getRun(runId); }
  getActor(runId: string, siteId: string, ordinal: number) { return this.local.getActor(runId, siteId, ordinal); }
  getNode(runId: string, siteId: string, ordinal: number) { return this.local.getNode(runId, siteId, ordinal); }
  listActors(runId: string) { return this.local.listActors(runId); }
  listNodes(runId: string) { return this.local.listNodes(runId); }

  // An event commits at once, together with everything pending before it; the host's sequence
  // must be the local one.
  appendEvent(runId: string, event: any, time?: number): any {
    const record = this.local.appendEvent(runId, event, time);
    this.pending.push({ method: 'appendEvent', args: copy(time === undefined ? [runId, event] : [runId, event, time]) });
    const reply = this.flush();
    if (!reply || reply.sequence !== record.sequence) throw new Error('Committed workflow sequence mismatch');
    return reply;
  }

  // An event that nobody sees before the next commit: it waits with the other pending changes,
  // and `announce` runs once that commit has returned, so it is still shown only when durable.
  appendEventLater(runId: string, event: any, announce: () => void): any {
    const record = this.local.appendEvent(runId, event);
    this.pending.push({ method: 'appendEvent', args: copy([runId, event]) });
    this.announcements.push(announce);
    return record;
  }

  flush(): any {
    if (this.pending.length === 0) return undefined;
    const reply = this.call('journal-commit', { run_id: this.runId, ops: this.pending });
    const endsWithEvent = this.pending[this.pending.length - 1].method === 'appendEvent';
    this.pending = [];
    if (reply && typeof reply.sequence === 'number') this.committedSequence = reply.sequence;
    const due = this.announcements;
    if (due.length === 0) return reply;
    this.announcements = [];
    // Every local event is in this batch or an earlier one, so the host's count is the local one.
    const last = this.local.eventCount(this.runId) - 1;
    if (endsWithEvent && this.committedSequence !== last) throw new Error('Committed workflow sequence mismatch');
    this.committedSequence = last;
    for (const announce of due) announce();
    return reply;
  }

  listEvents(runId: string, options?: { afterSequence?: number; limit?: number }): any[] {
    if (options === undefined) return this.local.listEvents(runId);
    this.flush();
    if (runId !== this.runId) throw new Error('journal scope mismatch');
    return this.call('journal-events', { run_id: runId, after_sequence: options.afterSequence, limit: options.limit });
  }
}
