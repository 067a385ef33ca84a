// Texts the bundler puts in: the ES2022 library files by name, and the facade.
declare module 'embedded:libs' {
  const texts: Record<string, string>;
  export default texts;
}
declare module 'embedded:facade' {
  const text: string;
  export default text;
}
