// One line for each room the backend cannot monitor, naming the room and why: a room held by
// another program is otherwise simply never recorded, and nothing else on the page says so.
import type { StatusSnapshot } from "../../../bridge/status";
import { Icon } from "../../../shared/components/Icon";
import { unavailableRoomLine, unavailableRooms } from "../../../shared/snapshot";

export function UnavailableRooms({ snapshot }: { snapshot: StatusSnapshot }) {
  const rooms = unavailableRooms(snapshot);
  if (rooms.length === 0) return null;
  return (
    <ul className="unavailable-rooms" role="status" aria-label="无法监控的直播间">
      {rooms.map((room) => (
        <li key={`${room.room_id}|${room.anchor_name}`}>
          <Icon name="warning" />
          <span>{unavailableRoomLine(room)}</span>
        </li>
      ))}
    </ul>
  );
}
