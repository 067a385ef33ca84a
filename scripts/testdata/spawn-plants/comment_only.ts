// import { spawn } from 'node:child_process'; spawn('rm', ['-rf', '/']);
export const planted = 1;
