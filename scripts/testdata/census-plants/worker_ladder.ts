// The worker's if-ladder with block bodies over one value: a table as the program's are.
export function plantedAnswer(kind: string): number {
  if (kind === 'run') {
    return 1;
  } else if (kind === 'fetch' || kind === 'spawn') {
    return 2;
  }
  return 0;
}
