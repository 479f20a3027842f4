// Only linked, never run: the program exists so that the link check can read what the hooks pull in.
int main() { return 0; }
