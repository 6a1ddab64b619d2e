import { mergeClasses } from "@/lib/utils";
import { noteLines } from "./updateReducer";

/** The release notes as plain text lines: they come from the update host and are never markup. */
export function ReleaseNotes({ notes, className }: { notes: string; className?: string }) {
  return (
    <ul
      className={mergeClasses(
        "selectable max-h-56 overflow-y-auto rounded-md border border-border bg-background px-4 py-3 text-body",
        className,
      )}
    >
      {noteLines(notes).map((line, index) =>
        line.bullet ? (
          <li key={index} className="flex items-baseline gap-2 text-muted-foreground">
            <span aria-hidden="true" className="size-1 shrink-0 -translate-y-[3px] rounded-full bg-muted-foreground" />
            <span>{line.text}</span>
          </li>
        ) : (
          <li key={index} className="font-medium text-foreground not-first:mt-2">
            {line.text}
          </li>
        ),
      )}
    </ul>
  );
}
