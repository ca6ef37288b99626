/* The large tables (tables.h) after the rest of .bss, in the same
 * segment; the default script places everything else. */
SECTIONS
{
  .bss.tables (NOLOAD) : { *(.bss.tables) }
}
INSERT AFTER .bss;
