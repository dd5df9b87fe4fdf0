/* Built without -fPIC: the address of a global comes from an absolute MOVW/MOVT pair,
 * which an image that slides cannot carry. The writer must refuse it. */
int counter;

int *counter_address(void) { return &counter; }

int main(void) { return *counter_address(); }
