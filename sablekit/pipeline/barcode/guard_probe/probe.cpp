// A shared library for the guard's tests: it defines qp_guard_probe and calls it from its own
// entry, as the barcode library defines and calls its Result equality. Built twice, once linked
// plainly and once with -Bsymbolic-functions; the test program defines its own qp_guard_probe.
extern "C" int qp_guard_probe() { return 1; }

extern "C" int QP_PROBE_ENTRY() { return qp_guard_probe(); }
