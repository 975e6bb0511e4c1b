/* Stands in for a kernel library built by the external compiler. */
__attribute__((visibility("default"))) void vexang_seg_0(void* const* values, void* const* adjoints) {
    (void)values;
    (void)adjoints;
}
