// A library the chain's top one needs.
int molvek_chain_first(void) { return 1; }
