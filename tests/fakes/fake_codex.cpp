// A fake `codex app-server`: filled in by the Codex driver work.
int main() { return 2; }
