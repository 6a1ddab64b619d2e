import { describe, expect, it } from "vitest";
import { mergeClasses } from "./utils";

describe("mergeClasses", () => {
  it.each([
    // A custom text size and a text colour are different properties: both stay.
    [["text-body text-muted-foreground"], "text-body text-muted-foreground"],
    [["text-small", "text-destructive"], "text-small text-destructive"],
    // Two sizes, or two colours: the later one wins.
    [["text-body", "text-micro"], "text-micro"],
    [["text-heading", "text-[14px]"], "text-[14px]"],
    [["text-foreground", "text-accent-foreground"], "text-accent-foreground"],
    [["h-9 px-3.5", "h-10 px-4"], "h-10 px-4"],
    [["rounded-md", "rounded-lg"], "rounded-lg"],
    [["shadow-card", "shadow-pop"], "shadow-pop"],
    [["bg-primary", false, undefined, "", "bg-muted"], "bg-muted"],
  ])("%j gives %s", (inputs, merged) => {
    expect(mergeClasses(...inputs)).toBe(merged);
  });
});
