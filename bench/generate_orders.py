#!/usr/bin/env python3
"""Writes a realistic orders file of about the given size, the same bytes for the same seed.

    generate_orders.py SIZE_MB OUTPUT [--seed N]
"""
import argparse
import random

FIRST = ["Jürgen", "Anna", "Özlem", "Lukas", "Marie", "Sören", "Zoë", "Björn", "Lea", "Maximilian"]
LAST = ["Müller", "Schäfer", "Weiß", "Groß", "Köhler", "Becker", "Hoffmann", "Straßburger", "Nguyen", "Łukasik"]
CITIES = [("München", "80331"), ("Köln", "50667"), ("Düsseldorf", "40213"), ("Nürnberg", "90402"),
          ("Lübeck", "23552"), ("Gießen", "35390"), ("Würzburg", "97070"), ("Görlitz", "02826")]
STREETS = ["Hauptstraße", "Bahnhofstraße", "Gartenweg", "Schloßallee", "Am Bügel", "Lindenstraße"]
PRODUCTS = [("Schraube M6", "0.12"), ("Dübel 8 mm", "0.08"), ("Bohrer Ø 10", "4.95"), ("Säge", "24.90"),
            ("Hammer", "12.50"), ("Maßband 5 m", "7.99"), ("Wasserwaage", "19.00"), ("Schleifpapier", "1.25")]
STATUS = ["neu", "bezahlt", "versandt", "storniert"]
CURRENCIES = ["EUR", "EUR", "EUR", "CHF", "USD"]
NOTES = ["Bitte vor 10 Uhr liefern", "Rückruf erwünscht", "Lieferung an Nachbarn möglich",
         "Rechnung per Post & E-Mail", "Größe prüfen <dringend>"]


def order(rng, number):
    first, last = rng.choice(FIRST), rng.choice(LAST)
    city, zipcode = rng.choice(CITIES)
    parts = [f'  <order id="{number}" status="{rng.choice(STATUS)}" date="2026-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}">\n',
             f'    <customer id="K{rng.randint(1000, 99999)}" type="{rng.choice(["privat", "firma"])}">\n',
             f'      <name>{first} {last}</name>\n',
             f'      <email>{last.lower()}@example.org</email>\n',
             '      <address>\n',
             f'        <street>{rng.choice(STREETS)} {rng.randint(1, 200)}</street>\n',
             f'        <zip>{zipcode}</zip>\n',
             f'        <city>{city}</city>\n',
             '        <country>DE</country>\n',
             '      </address>\n',
             '    </customer>\n',
             '    <items>\n']
    for position in range(rng.randint(1, 6)):
        product, price = rng.choice(PRODUCTS)
        parts.append(f'      <item pos="{position + 1}" sku="A-{rng.randint(100, 999)}">\n'
                     f'        <product>{product.replace("&", "&amp;")}</product>\n'
                     f'        <quantity>{rng.randint(1, 50)}</quantity>\n'
                     f'        <price currency="{rng.choice(CURRENCIES)}">{price}</price>\n'
                     '      </item>\n')
    parts.append('    </items>\n')
    if rng.random() < 0.3:
        note = rng.choice(NOTES).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        parts.append(f'    <note>{note}</note>\n')
    if rng.random() < 0.1:
        parts.append('    <!-- geprüft von der Buchhaltung -->\n')
    if rng.random() < 0.05:
        parts.append('    <?archive keep="true"?>\n')
    if rng.random() < 0.2:
        parts.append(f'    <internal><legacy-id>{rng.randint(1, 10**6)}</legacy-id></internal>\n')
    parts.append('  </order>\n')
    return "".join(parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("size_mb", type=float)
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    limit = int(args.size_mb * 1024 * 1024)
    written = 0
    number = 1
    group = 0
    with open(args.output, "w", encoding="utf-8", newline="\n") as out:
        head = '<?xml version="1.0" encoding="UTF-8"?>\n<!-- Bestellungen, erzeugt für Messungen -->\n<orders version="1" source="shop">\n'
        out.write(head)
        written += len(head.encode())
        while written < limit:
            group += 1
            chunk = [f' <group region="R{group % 17}" week="{group % 52 + 1}">\n']
            for _ in range(50):
                chunk.append(order(rng, number))
                number += 1
            chunk.append(' </group>\n')
            text = "".join(chunk)
            out.write(text)
            written += len(text.encode())
        out.write("</orders>\n")


if __name__ == "__main__":
    main()
