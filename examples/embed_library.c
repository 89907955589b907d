/* The engine library has no code of its own: its C entry points come from
 * the engine libraries linked whole into it. */
