// The seam to the run engine and the script lowering: a run (not a validation) goes through
// here once they are built in.
export interface RunRequest {
  [key: string]: unknown;
}

export function lowerScript(_compile: unknown, _sites: unknown): string {
  return '';
}

export async function runWorkflowScript(_request: RunRequest): Promise<unknown> {
  throw new Error('workflow run engine is not available in this worker');
}
