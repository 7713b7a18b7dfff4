// One line for each enabled room, from the backend's own record of it: which rooms record, which
// wait for their live, which cannot record, why, and when they are tried again. A backend that
// reports no rooms still names the rooms it cannot monitor: a room held by another program is
// otherwise simply never recorded, and nothing else on the page says so.
import type { StatusSnapshot } from "../../../bridge/status";
import { Icon } from "../../../shared/components/Icon";
import { roomLines, type RoomLine, type RoomTone } from "../../../shared/room-lines";
import { unavailableRoomLine, unavailableRooms } from "../../../shared/snapshot";

const ICONS: Record<RoomTone, string> = { recording: "live", waiting: "check", changing: "sync", blocked: "warning" };

function linesOf(snapshot: StatusSnapshot): RoomLine[] {
  return (
    roomLines(snapshot) ??
    unavailableRooms(snapshot).map((room) => ({ key: `${room.room_id}|${room.anchor_name}`, text: unavailableRoomLine(room), tone: "blocked" as const }))
  );
}

export function RoomLines({ snapshot }: { snapshot: StatusSnapshot }) {
  const lines = linesOf(snapshot);
  if (lines.length === 0) return null;
  return (
    <ul className="room-lines" role="status" aria-label="直播间状态">
      {lines.map((line) => (
        <li key={line.key} className={`room-${line.tone}`}>
          <Icon name={ICONS[line.tone]} />
          <span>{line.text}</span>
        </li>
      ))}
    </ul>
  );
}
