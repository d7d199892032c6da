#version 120
#extension GL_ARB_texture_rectangle : enable
// Light tunnel: a circle of the picture stays; outside it the circle's rim is drawn outwards, turning as it goes, into a tunnel.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;  // 0 to 1 from the left
uniform float centreY;  // 0 to 1 from the bottom
uniform float radius;   // of the circle, in picture heights
uniform float twist;    // degrees the walls turn over one radius outwards

void main() {
    vec2 at = gl_TexCoord[0].st;
    // A picture uploaded top row first counts its rows downwards (and turns the other way).
    float up = dFdy(at.y) < 0.0 ? -1.0 : 1.0;
    vec2 centre = vec2(centreX, up > 0.0 ? centreY : 1.0 - centreY) * inputImageSize;
    vec2 d = at - centre;
    float r = radius * inputImageSize.y, len = max(length(d), 1e-4);
    // Outside the circle: back onto the rim, turned by how far out the pixel lies.
    vec2 rim = d * (min(len, r) / len);
    float turn = up * radians(twist) * max(len - r, 0.0) / r;
    float c = cos(turn), s = sin(turn);
    vec2 p = centre + vec2(c * rim.x - s * rim.y, s * rim.x + c * rim.y);
    // Beyond the picture's edges, reflected back in.
    p = inputImageSize - abs(inputImageSize - mod(p, 2.0 * inputImageSize));
    gl_FragColor = texture2DRect(inputImage, p);
}
