// The route preview shown before a run: value flow, step trace, flow graph.
import { CompileResult } from './compile';
import { FacadeSites } from './sites';
import { analyseValueFlow } from './valueflow';
import { traceSteps } from './trace';
import { buildFlowGraph, buildPreview as previewOf } from './graph';

export function buildPreview(compile: CompileResult, sites: FacadeSites): any {
  const oracle = analyseValueFlow(compile, sites);
  return previewOf(buildFlowGraph(traceSteps(compile, sites, oracle)), sites);
}

export { traceSteps, buildFlowGraph, analyseValueFlow };
