import type { KeyView } from "./types";

/** The name a key goes by: its note, else "Key #{id}" (also for a key missing from the list). */
export function keyDisplayName(key: Pick<KeyView, "id"> & { note?: string | null }): string {
  const note = key.note?.trim();
  return note ? note : `Key #${key.id}`;
}
