/* Layout of the corpus images before they become Mach-O: the text after the room the
 * header and load commands take in the first page, the data from the next page. */
SECTIONS {
  . = IMAGE_BASE + 0x800;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.data.rel.ro .data.rel.ro.*) *(.data .data.*) }
  .got : { *(.got.plt) *(.got .got.*) }
  .ios_ptrs : { *(.ios_ptrs) }
  .init_array : { KEEP(*(.init_array .init_array.*)) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes) }
}
