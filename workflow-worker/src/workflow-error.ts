// The engine's error form: a code and a message, plus the optional details a script or the host
// can act on. Its JSON form carries no name and no cause, and an error rebuilt from it is equal.

export interface WorkflowErrorDetails {
  violations?: unknown[];
  finalText?: string;
  mismatch?: { expected: unknown; got: unknown };
  artifactInstance?: string;
  cause?: unknown;
}

const OPTIONAL = ['violations', 'finalText', 'mismatch', 'artifactInstance'] as const;

export class WorkflowError extends Error {
  code: string;
  violations?: unknown[];
  finalText?: string;
  mismatch?: { expected: unknown; got: unknown };
  artifactInstance?: string;

  constructor(code: string, message: string, details: WorkflowErrorDetails = {}) {
    super(message);
    this.name = 'WorkflowError';
    this.code = code;
    for (const k of OPTIONAL) if (details[k] !== undefined) (this as any)[k] = details[k];
    if (details.cause !== undefined) (this as any).cause = details.cause;
  }

  toJSON(): Record<string, unknown> {
    const out: Record<string, unknown> = { code: this.code, message: this.message };
    for (const k of OPTIONAL) if (this[k] !== undefined) out[k] = this[k];
    return out;
  }

  static fromJSON(j: any): WorkflowError {
    const o = j !== null && typeof j === 'object' ? j : {};
    const details: WorkflowErrorDetails = {};
    for (const k of OPTIONAL) if (o[k] !== undefined) (details as any)[k] = o[k];
    return new WorkflowError(typeof o.code === 'string' ? o.code : 'DriverError', typeof o.message === 'string' ? o.message : String(o.message ?? ''), details);
  }
}

// Any failure as a WorkflowError: the engine's own pass unchanged, error-shaped objects that
// carry a code (a driver's, or plain JSON) keep it, anything else is a DriverError.
export function asWorkflowError(e: unknown, fallbackCode = 'DriverError'): WorkflowError {
  if (e instanceof WorkflowError) return e;
  const shaped = e !== null && typeof e === 'object' && (!(e instanceof Error) || e.name === 'WorkflowError');
  if (shaped && typeof (e as any).code === 'string' && typeof (e as any).message === 'string')
    return WorkflowError.fromJSON(typeof (e as any).toJSON === 'function' ? (e as any).toJSON() : e);
  const message = e instanceof Error ? e.message : typeof e === 'string' ? e : String(e);
  return new WorkflowError(fallbackCode, message, { cause: e });
}

export const errorJson = (e: WorkflowError) => e.toJSON();
