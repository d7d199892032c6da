#version 120
#extension GL_ARB_texture_rectangle : enable
// Stretch: the picture is drawn out from the centre point along both axes, the most right at the point's row and column.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;  // 0 to 1 from the left
uniform float centreY;  // 0 to 1 from the bottom
uniform float amount;   // 0 to 2: each axis is read along the curve u^(1 + amount)

void main() {
    vec2 at = gl_TexCoord[0].st;
    // A picture uploaded top row first counts its rows downwards.
    float up = dFdy(at.y) < 0.0 ? -1.0 : 1.0;
    vec2 centre = vec2(centreX, up > 0.0 ? centreY : 1.0 - centreY) * inputImageSize;
    vec2 d = at - centre;
    // Per axis, u runs from 0 at the point to 1 at the picture's edge on that side, which stays put.
    vec2 side = max(mix(inputImageSize - centre, centre, step(d, vec2(0.0))), vec2(1.0));
    vec2 u = abs(d) / side;
    gl_FragColor = texture2DRect(inputImage, centre + sign(d) * pow(u, vec2(1.0 + amount)) * side);
}
