import type { UserInfo } from "@/lib/types";

const graphemes = new Intl.Segmenter("vi", { granularity: "grapheme" });

function firstLetter(piece: string): string {
  // A whole character: a letter outside the BMP or one with combining marks stays whole.
  for (const { segment } of graphemes.segment(piece)) return segment;
  return "";
}

/** Up to two capital letters for the account button; "?" when the user has nothing to show. */
export function initials(user: Pick<UserInfo, "showName" | "userName" | "email" | "phoneNumber"> | null): string {
  const source = [user?.showName, user?.userName, user?.email, user?.phoneNumber].find(
    (text): text is string => typeof text === "string" && text.trim() !== "",
  );
  const pieces = (source ?? "").split(/[\s@.]+/).filter((piece) => piece !== "");
  const letters = pieces.slice(0, 2).map(firstLetter).join("").toLocaleUpperCase("vi");
  return letters === "" ? "?" : letters;
}
