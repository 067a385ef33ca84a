// The seam between the start command and the run: the lowering of a checked script and the
// run of its sandbox process under the engine that the caller's factory makes.
export { lowerScript } from './lowering';
export { runWorkflowScript } from './supervisor';
export type { RunOptions as RunRequest } from './supervisor';
