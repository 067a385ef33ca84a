// The route preview shown before a run.
import { CompileResult } from './compile';
import { FacadeSites } from './sites';

export function buildPreview(_compile: CompileResult, _sites: FacadeSites): any {
  return { phases: [], edges: [], actions: [], dynamic: true };
}
