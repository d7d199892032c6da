#version 120
#extension GL_ARB_texture_rectangle : enable
// Pointillize: round dots of the picture's colours, scattered on a plain ground.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float radius;    // the dots' size, pixels of a 720-line picture
uniform vec3 background;

// Where the dot of a grid cell lies in it (0 to 1 each way), its own for each cell.
vec2 cellPoint(vec2 cell) {
    vec2 q = fract(cell * vec2(0.1379, 0.2113) + vec2(0.318, 0.647));
    q += dot(q, q.yx + 23.17);
    return 0.2 + 0.6 * fract(vec2(q.x * q.y, q.x + q.y) * 37.71);
}

void main() {
    float size = radius * inputImageSize.y / 720.0;
    // Pixels uploaded top row first run downwards here, rendered ones
    // upwards: the cells are laid out upwards, so that they fall alike.
    vec2 at = gl_TexCoord[0].st;
    bool downwards = dFdy(at.y) < 0.0;
    if (downwards) at.y = inputImageSize.y - at.y;
    vec2 p = at / size;
    vec2 cell = floor(p);
    // The nearest dot among this cell's and its eight neighbours'.
    vec2 nearest = vec2(0.0);
    float best = 9.0;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            vec2 point = cell + vec2(float(x), float(y));
            point += cellPoint(point);
            vec2 d = point - p;
            float dd = dot(d, d);
            if (dd < best) {
                best = dd;
                nearest = point;
            }
        }
    }
    vec2 from = nearest * size;
    if (downwards) from.y = inputImageSize.y - from.y;
    vec3 c = texture2DRect(inputImage, floor(from) + 0.5).rgb;
    // Dots about as wide as their cells, so that a little ground shows
    // between them, with an edge one pixel soft.
    float inDot = 1.0 - smoothstep(0.55 - 0.75 / size, 0.55 + 0.75 / size, sqrt(best));
    gl_FragColor = vec4(mix(background, c, inDot), 1.0);
}
