// A recording, segment or clip as the seller knows it (the live's Beijing start, the segment and
// the clip's number), with the name it has on disk as the tooltip; that name where no label is
// known. Every session's first segment is segment_0001, so the name alone repeats.

const text = (value: unknown) => (typeof value === "string" ? value.trim() : "");

export function SellerName({ label, name, className }: { label?: unknown; name?: unknown; className?: string }) {
  const file = text(name);
  return (
    <span className={className} title={file || undefined}>
      {text(label) || file}
    </span>
  );
}
