// The chain's top library: it needs the first, then the second.
int molvek_chain_first(void);
int molvek_chain_second(void);

int molvek_chain_top(void) { return molvek_chain_first() * 10 + molvek_chain_second(); }
