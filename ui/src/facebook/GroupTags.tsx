import type { FbGroup } from "./groups";
import { groupTags } from "./groups";

export function GroupTags({ group, nowMs, profileId }: { group: FbGroup; nowMs: number; profileId: string | null | undefined }) {
  return (
    <span className="group-tags">
      {groupTags(group, nowMs, profileId).map((t, i) =>
        t.text === "" ? (
          <span key={i} className="muted small" title={t.title} />
        ) : (
          <span key={i} className={t.cls ? `tag ${t.cls}` : "tag"} title={t.title}>
            {t.text}
          </span>
        ),
      )}
    </span>
  );
}
