// The operations the sandbox supervisor hands to the run engine, one per message of the sandbox
// process and in arrival order; the supervisor and the engine meet only through this shape.
import type { WorkerDriver, EngineCallbacks } from './driver';

// The longest log message a run keeps; the sandbox cuts longer ones before sending them.
export const MAX_LOG_MESSAGE_CHARS = 8192;

export interface Violation {
  expected: string;
  got: string;
  path: string;
}

export type Settlement =
  | { status: 'completed'; artifact: unknown }
  | { status: 'stopped'; reason: string; error?: unknown }
  | { status: 'errored'; error: unknown };

export interface RunCaps {
  maxConcurrency: number;
}

export interface AskSpec {
  typed: boolean;
  schema?: unknown;
}

export interface RunEngineOptions {
  runId: string;
  driver: WorkerDriver;
  caps: RunCaps;
  completionPolicy: string;
  askSpecs: Record<string, AskSpec>;
  validate: (schema: unknown, value: unknown) => Violation[];
  scriptText?: string;
  name?: string;
  args?: unknown;
  scriptHash?: string;
  parentSessionId?: string;
  cwd?: string;
}

export interface RunEngineOps extends EngineCallbacks {
  createActor(siteId: string, name: unknown, persona: unknown): string;
  ask(siteId: string, actorKey: string, instructions: unknown): Promise<unknown>;
  // refused: why the worker's own check refuses the call, which fails as the host's refusal would.
  worldRead(siteId: string, op: string, args: unknown[], refused?: string): Promise<unknown>;
  // cut: how many characters the sandbox already cut off the end of the message.
  log(message: string, cut?: number): void;
  enterPhase(name: string): void;
  report(siteId: string, item: unknown, artifactId?: string): void;
  declareArtifact(siteId: string, op: string, args: unknown[]): void;
  publishArtifact(siteId: string, op: string, args: unknown[]): Promise<{ id: string; version: number }>;
  complete(value: unknown): void;
  fail(error: unknown): void;
  stop(reason: string, error?: unknown): void;
  readonly settled: Promise<Settlement>;
}

// Throws a WorkflowError ("ScriptHashMismatch") when a resume's script changed.
export type MakeRunEngine = (options: RunEngineOptions) => RunEngineOps;
