// Compiles, warning-free, where the compiler can zero the call-used
// registers on return (token/entry.cpp).
__attribute__((zero_call_used_regs("all"))) int Twice(int x) {
    return 2 * x;
}
int main() {
    return Twice(0);
}
