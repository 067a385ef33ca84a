// Reports and artifacts on the run engine's state: preset declarations and reports fail the run
// on any fault, content publications fail only their call.
import type { WorkerDriver } from './driver';
import { tryHashInput } from './input-hash';
import type { JournalClient } from './journal';
import { canonicalJson } from './schema';
import { WorkflowError } from './workflow-error';
import { isSiteRefusal } from './transport';

export const MAX_ARTIFACTS_PER_RUN = 32;
export const MAX_VERSIONS_PER_ARTIFACT = 16;
export const MAX_TITLE_LENGTH = 120;
export const MAX_DESCRIPTION_LENGTH = 500;
export const MAX_SPEC_SERIALIZED_BYTES = 8192;
export const MAX_ITEMS_PER_RUN = 256;
export const MAX_ITEM_SERIALIZED_BYTES = 32768;

const PRESETS = new Set(['chart', 'table', 'metrics', 'board']);
const CONTENT = new Set(['file', 'markdown']);

export interface ArtifactEntry {
  kind: string;
  spec?: string;
  versions: number;
  primary?: true;
}

const isPlainObject = (v: unknown): v is Record<string, any> => v !== null && typeof v === 'object' && !Array.isArray(v);
const bytes = (s: string) => Buffer.byteLength(s, 'utf8');
const nonBlank = (v: unknown) => typeof v === 'string' && v.trim() !== '';

// How a spec fault names the value it got.
function specValue(v: unknown): string {
  if (v === null) return 'null';
  if (Array.isArray(v)) return `array (${v.length} items)`;
  if (typeof v === 'object') return 'object';
  if (typeof v === 'string') return JSON.stringify(v.slice(0, 40));
  return String(v);
}

function fieldFault(v: unknown, name: string): string | undefined {
  if (!isPlainObject(v)) return `spec ${name} must be { field: "…" }, got ${specValue(v)}`;
  if (!nonBlank(v.field)) return `spec ${name}.field must be a non-empty string (a dot path into the item, e.g. "timing.after")`;
  for (const m of ['label', 'unit'])
    if (v[m] !== undefined && typeof v[m] !== 'string') return `spec ${name}.${m} must be a string, got ${specValue(v[m])}`;
  return undefined;
}

function fieldListFault(v: unknown, name: string): string | undefined {
  if (!Array.isArray(v) || v.length === 0) return `spec ${name} must be a non-empty array of fields ({ field: "…" })`;
  for (let i = 0; i < v.length; i++) {
    const f = fieldFault(v[i], `${name}[${i}]`);
    if (f) return f;
  }
  return undefined;
}

export function specFault(op: string, spec: unknown): string | undefined {
  if (!isPlainObject(spec)) return `${op} spec must be an object literal, got ${specValue(spec)}`;
  const s = spec;
  if (s.title !== undefined) {
    if (typeof s.title !== 'string') return `spec title must be a string, got ${specValue(s.title)}`;
    if (s.title.length > MAX_TITLE_LENGTH) return `spec title is ${s.title.length} characters, over the ${MAX_TITLE_LENGTH} limit`;
  }
  if (s.description !== undefined) {
    if (typeof s.description !== 'string') return `spec description must be a string, got ${specValue(s.description)}`;
    if (s.description.length > MAX_DESCRIPTION_LENGTH)
      return `spec description is ${s.description.length} characters, over the ${MAX_DESCRIPTION_LENGTH} limit`;
  }
  if (s.primary !== undefined && typeof s.primary !== 'boolean') return `spec primary must be a boolean, got ${specValue(s.primary)}`;
  let f: string | undefined;
  switch (op) {
    case 'chart':
      if ((f = fieldFault(s.x, 'x'))) return f;
      if (Array.isArray(s.y)) {
        if (s.y.length === 0) return 'chart spec y is an empty array; give it at least one series';
        for (let i = 0; i < s.y.length; i++) if ((f = fieldFault(s.y[i], `y[${i}]`))) return f;
      } else if ((f = fieldFault(s.y, 'y'))) return f;
      if (s.type !== undefined && !['line', 'bar', 'scatter'].includes(String(s.type)))
        return `chart spec type must be "line", "bar" or "scatter", got ${String(s.type)}`;
      if (s.scale !== undefined && !['linear', 'log'].includes(String(s.scale))) return `chart spec scale must be "linear" or "log", got ${String(s.scale)}`;
      if (s.baseline !== undefined && (f = fieldFault(s.baseline, 'baseline'))) return f;
      break;
    case 'table':
      if ((f = fieldListFault(s.columns, 'columns'))) return f;
      if (s.key !== undefined && !nonBlank(s.key)) return 'table spec key must be a non-empty string (the field that identifies a row)';
      break;
    case 'metrics':
      if ((f = fieldListFault(s.metrics, 'metrics'))) return f;
      break;
    case 'board':
      if (!nonBlank(s.key)) return 'board spec key must be a non-empty string (the field that identifies a card)';
      if (!nonBlank(s.status)) return "board spec status must be a non-empty string (the field that picks a card's column)";
      if (!Array.isArray(s.columns) || s.columns.length === 0) return 'board spec columns must be a non-empty array of strings (the column order)';
      for (let i = 0; i < s.columns.length; i++) if (!nonBlank(s.columns[i])) return `board spec columns[${i}] must be a non-empty string`;
      if (s.cardTitle !== undefined && !nonBlank(s.cardTitle)) return 'board spec cardTitle must be a non-empty string (the field used as the card title)';
      if (s.detail !== undefined && (f = fieldListFault(s.detail, 'detail'))) return f;
      break;
  }
  const size = bytes(canonicalJson(s));
  if (size > MAX_SPEC_SERIALIZED_BYTES) return `${op} spec is ${size} bytes serialized, over the ${MAX_SPEC_SERIALIZED_BYTES}-byte limit`;
  return undefined;
}

const primaryConflict = (id: string, other: string, advice: string, at?: string) =>
  `Cannot mark "${id}" as primary${at ? ` (at ${at})` : ''}: "${other}" is already this run's primary artifact. A run has one deliverable; ${advice}, or publish it as a new version of "${other}".`;

// What the book reads and changes of the run engine that owns it.
export interface ArtifactEngine {
  readonly runId: string;
  readonly driver: Pick<WorkerDriver, 'executeArtifactPublish'>;
  readonly journal: Pick<JournalClient, 'getNode' | 'putNode'>;
  readonly replaySettleOrder: { hold(instance: string, release: () => void): void };
  readonly runSettled: boolean;
  reportCount: number;
  takeOrdinal(siteId: string): { ordinal: number; label: string };
  record(event: any): void;
  runError(): WorkflowError;
  replayMismatch(label: string, recorded: any, hash: string): WorkflowError | undefined;
  failRun(error: WorkflowError): void;
}

export class ArtifactBook {
  readonly table = new Map<string, ArtifactEntry>();
  // Ids whose first publication is under way: they hold their kind and count against the cap.
  private starting = new Map<string, string>();
  // The tail of each id's publications, which run one after another so versions stay distinct.
  private chains = new Map<string, Promise<void>>();

  constructor(private readonly engine: ArtifactEngine) {}

  primaryId(): string | undefined {
    for (const [id, e] of this.table) if (e.primary) return id;
    return undefined;
  }

  // The table as the journal's completed artifact nodes left it.
  rebuild(nodes: any[]): void {
    for (const n of nodes) {
      if (n.kind !== 'artifact' || n.status !== 'completed' || typeof n.artifactId !== 'string') continue;
      const r = n.result;
      if (!isPlainObject(r) || typeof r.kind !== 'string') continue;
      const prev = this.table.get(n.artifactId);
      const entry: ArtifactEntry = { kind: r.kind, versions: (prev?.versions ?? 0) + 1 };
      const spec = r.spec !== undefined ? canonicalJson(r.spec) : prev?.spec;
      if (spec !== undefined) entry.spec = spec;
      if (r.primary === true || prev?.primary) entry.primary = true;
      this.table.set(n.artifactId, entry);
    }
  }

  private idCount(): number {
    return this.table.size + [...this.starting.keys()].filter((id) => !this.table.has(id)).length;
  }

  report(siteId: string, item: unknown, tag?: string): void {
    const e = this.engine;
    if (e.runSettled) return;
    const { ordinal, label } = e.takeOrdinal(siteId);
    let json: string | undefined;
    try {
      json = JSON.stringify(item);
    } catch {
      return e.failRun(new WorkflowError('DriverError', `report() item cannot be serialized to JSON (a cycle or a bigint) at ${label}. Report a plain JSON value.`));
    }
    if (json === undefined)
      return e.failRun(new WorkflowError('DriverError', `report() item is not a JSON value (undefined, a function or a symbol) at ${label}. Report a plain JSON value.`));
    const hash = tryHashInput(item);
    if (hash === undefined)
      return e.failRun(new WorkflowError('DriverError', `report() item cannot be serialized to JSON (a cycle or a bigint) at ${label}. Report a plain JSON value.`));
    const recorded = e.journal.getNode(e.runId, siteId, ordinal);
    if (recorded) {
      e.replayMismatch(label, recorded, hash);
      return;
    }
    if (tag !== undefined && tag !== null) {
      const entry = this.table.get(String(tag));
      if (!entry || !PRESETS.has(entry.kind)) {
        const presets = [...this.table].filter(([, v]) => PRESETS.has(v.kind)).map(([k]) => k).sort();
        return e.failRun(
          new WorkflowError(
            'ArtifactUndeclared',
            `report() tag "${tag}" is not a declared preset artifact (at ${label}). Declare it once at the top of the script, e.g. artifact.chart("${tag}", …), before tagging reports with it. Declared presets: ${presets.length ? presets.join(', ') : '(none)'}.`,
          ),
        );
      }
    }
    const size = bytes(json);
    if (size > MAX_ITEM_SERIALIZED_BYTES)
      return e.failRun(new WorkflowError('ReportCapExceeded', `report() item at ${label} is ${size} bytes, over the ${MAX_ITEM_SERIALIZED_BYTES}-byte limit. Report a summary instead.`));
    if (e.reportCount >= MAX_ITEMS_PER_RUN)
      return e.failRun(new WorkflowError('ReportCapExceeded', `This run already reported ${MAX_ITEMS_PER_RUN} items, the maximum. Report findings, not chatter.`));
    e.reportCount++;
    const tagged = tag !== undefined && tag !== null ? String(tag) : undefined;
    const node: any = { runId: e.runId, siteId, ordinal, kind: 'report', inputHash: hash, status: 'completed', result: item };
    if (tagged !== undefined) node.artifactId = tagged;
    e.journal.putNode(node);
    const event: any = { type: 'report', instance: label, item };
    if (tagged !== undefined) event.artifactId = tagged;
    e.record(event);
  }

  declare(siteId: string, op: string, args: unknown[]): void {
    const e = this.engine;
    if (e.runSettled) return;
    const { ordinal, label } = e.takeOrdinal(siteId);
    const [id, spec] = args;
    if (typeof id !== 'string' || id === '')
      return e.failRun(new WorkflowError('DriverError', `artifact.${op}: id must be a non-empty string (at ${label}).`));
    const hash = tryHashInput({ args, id, op });
    if (hash === undefined) return e.failRun(new WorkflowError('DriverError', `artifact.${op}: arguments cannot be serialized to JSON (at ${label}).`));
    const recorded = e.journal.getNode(e.runId, siteId, ordinal);
    if (recorded) {
      e.replayMismatch(label, recorded, hash);
      return;
    }
    const fault = specFault(op, spec);
    if (fault) return e.failRun(new WorkflowError('ArtifactSpecInvalid', `Artifact "${id}" has an invalid spec (at ${label}): ${fault}`));
    const s = spec as Record<string, any>;
    const canonical = canonicalJson(s);
    const existing = this.table.get(id);
    const kind = existing?.kind ?? this.starting.get(id);
    if (kind !== undefined && kind !== op)
      return e.failRun(
        new WorkflowError(
          'ArtifactKindMismatch',
          `Artifact id "${id}" is already a ${kind} and cannot be declared as a ${op} (at ${label}). An id belongs to one artifact kind for the whole run; use a different id.`,
        ),
      );
    if (existing) {
      if (existing.spec === canonical) return;
      return e.failRun(
        new WorkflowError(
          'ArtifactRedeclared',
          `Artifact "${id}" was already declared with a different spec (at ${label}). The spec for one id must stay identical (an identical re-declaration is a no-op); declare it once at the top of the script.`,
        ),
      );
    }
    const primary = this.primaryId();
    if (s.primary === true && primary !== undefined && primary !== id)
      return e.failRun(new WorkflowError('ArtifactPrimaryConflict', primaryConflict(id, primary, `declare "${id}" without primary`, label)));
    if (this.idCount() >= MAX_ARTIFACTS_PER_RUN)
      return e.failRun(
        new WorkflowError(
          'ArtifactCapExceeded',
          `Cannot declare "${id}": this run already has ${MAX_ARTIFACTS_PER_RUN} artifact ids, the maximum. Reuse an existing id or publish fewer artifacts.`,
        ),
      );
    const entry: ArtifactEntry = { kind: op, spec: canonical, versions: 1 };
    if (s.primary === true) entry.primary = true;
    this.table.set(id, entry);
    const artifact: any = { id, kind: op, version: 1 };
    if (typeof s.title === 'string') artifact.title = s.title;
    if (typeof s.description === 'string') artifact.description = s.description;
    artifact.spec = s;
    if (s.primary === true) artifact.primary = true;
    e.journal.putNode({ runId: e.runId, siteId, ordinal, kind: 'artifact', inputHash: hash, status: 'completed', result: artifact, artifactId: id });
    e.record({ type: 'artifact-published', instance: label, artifact });
  }

  publish(siteId: string, op: string, args: unknown[]): Promise<{ id: string; version: number }> {
    const e = this.engine;
    if (e.runSettled) return Promise.reject(e.runError());
    const { ordinal, label } = e.takeOrdinal(siteId);
    const [id, body, opts] = args;
    const argFault = (m: string) => Promise.reject(new WorkflowError('DriverError', m));
    if (typeof id !== 'string' || id === '') return argFault(`artifact.${op}: id must be a non-empty string (at ${label}).`);
    if (typeof body !== 'string')
      return argFault(op === 'file' ? `artifact.file: path must be a string (at ${label}).` : `artifact.markdown: content must be a string (at ${label}).`);
    if (isPlainObject(opts) && opts.primary !== undefined && typeof opts.primary !== 'boolean')
      return argFault(`artifact.${op}: opts.primary must be a boolean (at ${label}).`);
    const hash = tryHashInput({ args, id, op });
    if (hash === undefined) return argFault(`artifact.${op}: arguments cannot be serialized to JSON (at ${label}).`);
    const recorded = e.journal.getNode(e.runId, siteId, ordinal);
    if (recorded) {
      const mismatch = e.replayMismatch(label, recorded, hash);
      if (mismatch) return Promise.reject(mismatch);
      if (recorded.status === 'completed' || recorded.status === 'failed') {
        return new Promise((resolve, reject) =>
          e.replaySettleOrder.hold(label, () =>
            recorded.status === 'completed'
              ? resolve({ id: recorded.result?.id ?? id, version: recorded.result?.version })
              : reject(WorkflowError.fromJSON(recorded.error)),
          ),
        );
      }
    }
    const call = { siteId, ordinal, label, op, id, body, opts, hash };
    const before = this.chains.get(id);
    const result = before ? before.then(() => this.publishLive(call)) : this.publishLive(call);
    const tail = result.then(
      () => {},
      () => {},
    );
    this.chains.set(id, tail);
    tail.then(() => {
      if (this.chains.get(id) === tail) this.chains.delete(id);
    });
    return result;
  }

  private async publishLive(c: { siteId: string; ordinal: number; label: string; op: string; id: string; body: string; opts: unknown; hash: string }): Promise<{ id: string; version: number }> {
    const e = this.engine;
    if (e.runSettled) throw e.runError();
    const { id, op, label } = c;
    const entry = this.table.get(id);
    const primary = (isPlainObject(c.opts) && c.opts.primary === true) || entry?.primary === true;
    const base = { runId: e.runId, siteId: c.siteId, ordinal: c.ordinal, kind: 'artifact', inputHash: c.hash, artifactId: id };
    const current = this.primaryId();
    const kind = entry?.kind ?? this.starting.get(id);
    let fault: WorkflowError | undefined;
    if (kind !== undefined && kind !== op)
      fault = new WorkflowError(
        'ArtifactKindMismatch',
        `Artifact id "${id}" is already a ${kind} and cannot be published as a ${op}. An id belongs to one artifact kind for the whole run (publishing the same id again creates a new version, and a version cannot change what it is); use a different id.`,
      );
    else if (primary && current !== undefined && current !== id)
      fault = new WorkflowError('ArtifactPrimaryConflict', primaryConflict(id, current, `publish "${id}" without primary`));
    else if (!entry && this.idCount() >= MAX_ARTIFACTS_PER_RUN)
      fault = new WorkflowError(
        'ArtifactCapExceeded',
        `Cannot publish "${id}": this run already has ${MAX_ARTIFACTS_PER_RUN} artifact ids, the maximum. Publish a new version of an existing id instead.`,
      );
    else if (entry && entry.versions >= MAX_VERSIONS_PER_ARTIFACT)
      fault = new WorkflowError(
        'ArtifactVersionCapExceeded',
        `Artifact "${id}" already has ${entry.versions} versions, the maximum of ${MAX_VERSIONS_PER_ARTIFACT}. Publish the final content in fewer versions.`,
      );
    if (fault) throw this.failedArtifact(c, base, fault, undefined);
    const version = (entry?.versions ?? 0) + 1;
    const request: any = { runId: e.runId, siteId: c.siteId, ordinal: c.ordinal, op, id, version };
    request[op === 'file' ? 'path' : 'content'] = c.body;
    if (c.opts !== undefined) request.opts = c.opts;
    e.journal.putNode({ ...base, status: 'running', artifactRequest: request });
    if (!entry) this.starting.set(id, op);
    let record: any;
    try {
      record = await e.driver.executeArtifactPublish(request);
    } catch (err) {
      if (e.runSettled) throw e.runError();
      if (isSiteRefusal(err)) {
        e.failRun(err as WorkflowError);
        throw e.runError();
      }
      const why = err instanceof WorkflowError ? err : new WorkflowError('DriverError', `Artifact publish failed: ${op} "${id}".`, { cause: err });
      throw this.failedArtifact(c, base, why, request);
    } finally {
      this.starting.delete(id);
    }
    if (e.runSettled) throw e.runError();
    const now = this.primaryId();
    if (primary && now !== undefined && now !== id)
      throw this.failedArtifact(c, base, new WorkflowError('ArtifactPrimaryConflict', primaryConflict(id, now, `publish "${id}" without primary`, label)), request);
    const result: any = isPlainObject(record) ? { ...record } : {};
    if (primary) result.primary = true;
    e.journal.putNode({ ...base, status: 'completed', result, artifactRequest: request });
    const next: ArtifactEntry = { kind: op, versions: version };
    if (primary) next.primary = true;
    this.table.set(id, next);
    e.record({ type: 'artifact-published', instance: label, artifact: result });
    return { id, version };
  }

  private failedArtifact(c: { label: string; op: string; id: string }, base: any, error: WorkflowError, request: any): WorkflowError {
    const e = this.engine;
    const copy = new WorkflowError(error.code, error.message, { ...error, artifactInstance: c.label, cause: error });
    const node: any = { ...base, status: 'failed', error: copy.toJSON() };
    if (request !== undefined) node.artifactRequest = request;
    e.journal.putNode(node);
    e.record({ type: 'artifact-failed', instance: c.label, id: c.id, op: c.op, error: copy.toJSON() });
    return copy;
  }
}

export { CONTENT as CONTENT_KINDS };
