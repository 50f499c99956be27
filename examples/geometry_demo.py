"""A small tour of korvalen's sphere geometry: cities on the unit globe."""
import korvalen
from korvalen import GeoPoint

EARTH_RADIUS_KM = 6371.0

cities = {
    "Lisbon": GeoPoint(38.72, -9.14, 0),
    "Nairobi": GeoPoint(-1.29, 36.82, 0),
    "Tokyo": GeoPoint(35.68, 139.69, 0),
    "Santiago": GeoPoint(-33.45, -70.67, 0),
}

print("Cities as spherical points (theta = azimuth, phi = polar angle, radians):")
for name, geo in cities.items():
    s = geo.to_spherical()
    print(f"  {name:<9} {s!r}")

print("\nGreat-circle distances (km):")
names = list(cities)
for i, a in enumerate(names):
    for b in names[i + 1:]:
        d = korvalen.great_circle_distance(cities[a].to_spherical(), cities[b].to_spherical(), EARTH_RADIUS_KM)
        print(f"  {a:>9} - {b:<9} {d:8.0f}")

lisbon, tokyo = cities["Lisbon"].to_spherical(), cities["Tokyo"].to_spherical()
angle = korvalen.angular_distance(lisbon, tokyo)
chord = korvalen.chord_distance(lisbon, tokyo)
print(f"\nLisbon to Tokyo: {angle:.4f} rad of arc, chord {chord:.4f} sphere radii")
print("Back to geographic form:", korvalen.spherical_to_geo(tokyo))
