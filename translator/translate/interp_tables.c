/* The list of every decoder table, for the shadowing check and tools. */
#include "interp_internal.h"

/* Gathers the A32, T16 and T32 decoder tables into one array of four named entries, each with its
   row count. */
const a32_interp_decode_entry *i_a32_tables(size_t *count, size_t *uncond_count);
const a32_interp_decode_entry *i_a32_uncond_table(void);
const a32_interp_decode_entry *i_t16_table(size_t *count);
const a32_interp_decode_entry *i_t32_table(size_t *count);

size_t a32_interp_decode_tables(const a32_interp_decode_table **out) {
    static a32_interp_decode_table tables[4];
    size_t n, un;
    tables[0].name = "A32";
    tables[0].entries = i_a32_tables(&n, &un);
    tables[0].count = n;
    tables[1].name = "A32 unconditional";
    tables[1].entries = i_a32_uncond_table();
    /* The count in un was filled by the i_a32_tables call above, so that call has to come before
       this entry. */
    tables[1].count = un;
    tables[2].name = "T16";
    tables[2].entries = i_t16_table(&n);
    tables[2].count = n;
    tables[3].name = "T32";
    tables[3].entries = i_t32_table(&n);
    tables[3].count = n;
    if (out) *out = tables;
    return 4;
}
