// Test-only stand-in for the delta tool that reports success without writing anything, as a
// broken tool would, or one whose output security software took away at once.
int main() { return 0; }
