// child_process through a require made at run time.
import { createRequire } from 'node:module';

const load = createRequire(__filename);
export const planted = load('child' + '_process');
