export interface AutoRotateChoice {
  label: string;
  seconds: number | null;
}

export const autoRotateChoices: readonly AutoRotateChoice[] = [
  { label: "Tắt", seconds: null },
  { label: "1 phút", seconds: 60 },
  { label: "5 phút", seconds: 300 },
  { label: "10 phút", seconds: 600 },
  { label: "30 phút", seconds: 1800 },
];

/** What a choice asks for: never below the key type's minimum. */
export function choiceValue(choice: AutoRotateChoice, min: number): number | null {
  return choice.seconds === null ? null : Math.max(choice.seconds, min);
}
