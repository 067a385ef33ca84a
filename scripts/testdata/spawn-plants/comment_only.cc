// A start written only in comments starts nothing: ::execv(p, a); fork();
/* std::system("rm -rf /"); popen("x", "r"); */
int plantedCommentOnly() { return 0; }
