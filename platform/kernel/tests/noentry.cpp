// A shared object that is no plug-in: it has no DllMain.
extern "C" int not_an_entry() { return 1; }
